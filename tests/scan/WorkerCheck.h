// The worker's view of a check, with the substitute host's scan service: a
// monitor whose verdicts come to the test's thread, mails handed to
// CheckCapturedMail, the verdict it posts and the reports the host hears.
#pragma once

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "scan/MailFileCheck.h"
#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "shell/MailMonitor.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeScanService.h"
#include "tests/support/TestPaths.h"

namespace scantest {

class WorkerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsa;
        WSAStartup(0x0202, &wsa);
        monitor = new CMailMonitor();
        monitor->UseHostServices(&site.netFilter, nullptr);
        Use(new CMailFileCheck());
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        monitor->PostVerdictsTo(GetCurrentThreadId());
    }
    void TearDown() override {
        delete monitor;
        delete check;
    }
    // The check the worker runs from now on (owned by the fixture).
    void Use(CMailFileCheck* next) {
        delete check;
        check = next;
        check->SetSite(&site);
        monitor->UseFileCheck(check);
    }
    void Settings(uint32_t enable, uint32_t mode, uint32_t detail, uint32_t noTreat) {
        const uint32_t s[4] = {enable, mode, detail, noTreat};
        check->SetScanSettings(s);
    }
    // Runs one mail through CheckCapturedMail: the verdict (-1 for none) and
    // the file as the check left it ("" when it is gone).
    int Deliver(const std::string& mail, std::string* after = nullptr,
                uint32_t mailType = qldk::qlcom::MAIL_TYPE_SMTP) {
        CMailConnect* session = mailType == qldk::qlcom::MAIL_TYPE_SMTP
                                    ? static_cast<CMailConnect*>(new CSMTPConnect(1, monitor, L"C:\\client.exe"))
                                    : new CPOP3Connect(1, monitor, L"C:\\client.exe");
        session->m_TempFile.m_nNumber = 900100 + static_cast<int>(++n);
        wchar_t path[MAX_PATH];
        session->m_TempFile.GetFilePath(path);
        fakehost::WriteFileBytes(path, mail);
        monitor->CheckCapturedMail(session);
        if (after) *after = fakehost::ReadFileBytes(path);
        delete session;
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, WM_MAIL_CHECKED, WM_MAIL_CHECKED, PM_REMOVE)) return -1;
        return static_cast<int>(msg.lParam);
    }
    std::vector<std::string> Reports() {
        std::vector<std::string> out;
        for (const std::string& line : site.log.Lines())
            if (line.rfind("Report", 0) == 0) out.push_back(line);
        return out;
    }
    fakehost::FakeSite site;
    fakehost::FakeScanService& scan = site.scan();
    CMailFileCheck* check = nullptr;
    CMailMonitor* monitor = nullptr;
    unsigned n = 0;
};

}  // namespace scantest
