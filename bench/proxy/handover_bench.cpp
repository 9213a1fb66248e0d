// Round trip of the hand-over between the socket thread and the worker, three
// ways, run by hand under Wine (not part of CI):
//   wine handover_bench.exe [rounds]
// - message: PostThreadMessageW each way, GetMessageW on both threads (what
//   the plug-in does);
// - event:   SetEvent each way; the worker waits on its event, the socket
//   thread in MsgWaitForMultipleObjects (it must go on taking its messages),
//   alone and with the PeekMessageW a real loop makes after each wake-up;
// - apc:     QueueUserAPC each way; the worker sleeps alertable, the socket
//   thread waits in MsgWaitForMultipleObjectsEx with MWMO_ALERTABLE.
// Prints microseconds per round trip, median of five runs of `rounds` each.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const UINT kToWorker = WM_USER + 2;
const UINT kToSocket = WM_USER + 1;

DWORD g_socketThread = 0;
HANDLE g_toWorker = nullptr, g_toSocket = nullptr;
HANDLE g_socketHandle = nullptr;
volatile LONG g_apcDone = 0;
volatile LONG g_stop = 0;

DWORD WINAPI MessageWorker(void*) {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        if (msg.message == kToWorker) PostThreadMessageW(g_socketThread, kToSocket, msg.wParam, 1);
    return 0;
}

DWORD WINAPI EventWorker(void*) {
    for (;;) {
        WaitForSingleObject(g_toWorker, INFINITE);
        if (g_stop) return 0;
        SetEvent(g_toSocket);
    }
}

void CALLBACK BackToSocket(ULONG_PTR) { g_apcDone = 1; }
void CALLBACK AtWorker(ULONG_PTR p) { QueueUserAPC(BackToSocket, g_socketHandle, p); }

DWORD WINAPI ApcWorker(void*) {
    while (!g_stop) SleepEx(INFINITE, TRUE);
    return 0;
}
void CALLBACK StopApc(ULONG_PTR) { g_stop = 1; }

double Message(int rounds) {
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, MessageWorker, nullptr, 0, &id);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    while (!PostThreadMessageW(id, WM_NULL, 0, 0)) Sleep(1);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < rounds; ++i) {
        PostThreadMessageW(id, kToWorker, i, 0);
        while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != kToSocket) {
        }
    }
    QueryPerformanceCounter(&b);
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return (b.QuadPart - a.QuadPart) * 1e6 / f.QuadPart / rounds;
}

// The socket thread cannot wait on the event alone: a loop that also takes
// its window messages looks at the queue after each wake-up.
bool g_peek = false;

double Event(int rounds) {
    g_stop = 0;
    g_toWorker = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_toSocket = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, EventWorker, nullptr, 0, nullptr);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < rounds; ++i) {
        SetEvent(g_toWorker);
        MsgWaitForMultipleObjects(1, &g_toSocket, FALSE, INFINITE, QS_ALLINPUT);
        MSG msg;
        if (g_peek) PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    }
    QueryPerformanceCounter(&b);
    g_stop = 1;
    SetEvent(g_toWorker);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(g_toWorker);
    CloseHandle(g_toSocket);
    return (b.QuadPart - a.QuadPart) * 1e6 / f.QuadPart / rounds;
}

double Apc(int rounds) {
    g_stop = 0;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_socketHandle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    HANDLE t = CreateThread(nullptr, 0, ApcWorker, nullptr, 0, nullptr);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < rounds; ++i) {
        g_apcDone = 0;
        QueueUserAPC(AtWorker, t, i);
        while (!g_apcDone) MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE);
    }
    QueryPerformanceCounter(&b);
    QueueUserAPC(StopApc, t, 0);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(g_socketHandle);
    return (b.QuadPart - a.QuadPart) * 1e6 / f.QuadPart / rounds;
}

double Median(double (*fn)(int), int rounds) {
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) v.push_back(fn(rounds));
    std::sort(v.begin(), v.end());
    return v[2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    g_socketThread = GetCurrentThreadId();
    printf("round trip, microseconds (median of 5 x %d)\n", rounds);
    printf("message %8.1f\n", Median(Message, rounds));
    printf("event   %8.1f\n", Median(Event, rounds));
    g_peek = true;
    printf("event, socket thread also peeks its queue %8.1f\n", Median(Event, rounds));
    printf("apc     %8.1f\n", Median(Apc, rounds));
    return 0;
}
