// POP3 sessions on the wire: what the client and the server see, and what
// the worker is given.
#include <gtest/gtest.h>

#include "WireHarness.h"

using namespace wire;

namespace {

const std::string kGreeting = "+OK POP3 ready\r\n";
const std::string kMail1 = "Subject: one\r\n\r\nfirst body\r\n..dot-stuffed\r\n.\r\n";
const std::string kMail2 = "Subject: two\r\n\r\nsecond\r\n.\r\n";
const std::string kReceived = "Received: from Quillon Mail Proxy\r\n";

// The start of every fixture: greeting relayed, one command relayed.
std::vector<Step> Opening() {
    return {ServerSend(kGreeting), ClientExpect(kGreeting), ClientSend("USER a\r\n"), ServerExpect("USER a\r\n"),
            ServerSend("+OK\r\n"), ClientExpect("+OK\r\n")};
}

std::vector<Step> With(std::vector<Step> head, const std::vector<Step>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<Step> Quit() {
    return {ClientSend("QUIT\r\n"), ServerExpect("QUIT\r\n"), ServerSend("+OK bye\r\n"), ClientExpect("+OK bye\r\n"),
            ServerClose(), ClientEof()};
}

std::vector<Fixture> Pop3Fixtures() {
    std::vector<Fixture> f;
    for (const char* retr : {"RETR 1\r\n", "retr 1\r\n", "Retr 1\r\n"}) {
        // The message ends in the block of the reply: captured from the stream.
        f.push_back({"retrieval_in_any_case", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(Opening(), {ClientSend(retr), ServerExpect(retr), ServerSend("+OK 40 octets\r\n" + kMail1),
                                           ClientExpect("+OK 40 octets\r\n" + kMail1), MailGone()}),
                          Quit()),
                     {kMail1}});
    }
    f.push_back({"end_marker_split_over_receives", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n"),
                                       ClientExpect("+OK\r\n"), Pause(), ServerSend("line\r\n."), Pause(),
                                       ServerSend("\r\n"), ClientExpect("line\r\n.\r\n")}),
                      Quit()),
                 {"line\r\n.\r\n"}});
    f.push_back({"end_marker_split_over_three_receives", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\nline\r\n"),
                                       ClientExpect("+OK\r\n"), Pause(), ServerSend("."), Pause(), ServerSend("\r\n"),
                                       ClientExpect("line\r\n.\r\n")}),
                      Quit()),
                 {"line\r\n.\r\n"}});
    // TOP and LIST are relayed untouched; only RETR is captured.
    f.push_back({"top_and_list_are_not_retrievals", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("TOP 1 0\r\n"), ServerExpect("TOP 1 0\r\n"),
                                       ServerSend("+OK\r\nSubject: one\r\n\r\n.\r\n"),
                                       ClientExpect("+OK\r\nSubject: one\r\n\r\n.\r\n"), ClientSend("LIST\r\n"),
                                       ServerExpect("LIST\r\n"), ServerSend("+OK 1 messages\r\n1 40\r\n.\r\n"),
                                       ClientExpect("+OK 1 messages\r\n1 40\r\n.\r\n")}),
                      Quit()),
                 {}});
    f.push_back({"refused_retr_relayed_and_nothing_captured", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("RETR 9\r\n"), ServerExpect("RETR 9\r\n"), ServerSend("-ERR no such\r\n"),
                                       ClientExpect("-ERR no such\r\n"), ClientSend("STAT\r\n"), ServerExpect("STAT\r\n"),
                                       ServerSend("+OK 1 40\r\n"), ClientExpect("+OK 1 40\r\n")}),
                      Quit()),
                 {}});
    // The client gets the file as the check left it.
    f.push_back({"delivers_the_file_as_rewritten", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                                       ClientExpect("+OK\r\nSubject: [checked]\r\n\r\nx\r\n.\r\n")}),
                      Quit()),
                 {kMail1},
                 "Subject: [checked]\r\n\r\nx\r\n.\r\n"});
    // A large message crosses many receives and goes out in many blocks.
    {
        const std::string big = "Subject: big\r\n\r\n" + Repeat(std::string(998, 'b') + "\r\n", 300) + ".\r\n";
        f.push_back({"large_message", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + big),
                                           ClientExpect("+OK\r\n" + big)}),
                          Quit()),
                     {big}});
    }
    // A mail larger than the sockets' buffers, to a client that reads only
    // after a while: delivery stops where the client's socket is full and
    // goes on when it has room, every byte in order.
    {
        const std::string huge = "Subject: huge\r\n\r\n" + Repeat(std::string(998, 'h') + "\r\n", 16000) + ".\r\n";
        f.push_back({"message_beyond_the_socket_buffers_to_a_slow_client", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                           ServerSend("+OK\r\n" + huge), Captured(1), Pause(), Pause(),
                                           ClientExpect("+OK\r\n" + huge)}),
                          Quit()),
                     {huge}});
    }
    // Pipelined retrievals: the second RETR reaches the server only after the
    // first message went out, so each reply is captured on its own.
    f.push_back({"pipelined_retr_retr", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("RETR 1\r\nRETR 2\r\n"), ServerExpect("RETR 1\r\n"), ServerSilent(),
                                       ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1),
                                       ServerExpect("RETR 2\r\n"), ServerSend("+OK\r\n" + kMail2),
                                       ClientExpect("+OK\r\n" + kMail2)}),
                      Quit()),
                 {kMail1, kMail2}});
    // A RETR behind a multi-line reply waits for its end, so the LIST reply
    // is not taken for the message.
    f.push_back({"pipelined_list_retr_quit", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ClientSend("LIST\r\nRETR 1\r\nQUIT\r\n"), ServerExpect("LIST\r\n"), ServerSilent(),
                                  ServerSend("+OK 1 messages\r\n1 40\r\n.\r\n"),
                                  ClientExpect("+OK 1 messages\r\n1 40\r\n.\r\n"), ServerExpect("RETR 1\r\n"),
                                  ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1),
                                  ServerExpect("QUIT\r\n"), ServerSend("+OK bye\r\n"), ClientExpect("+OK bye\r\n"),
                                  ServerClose(), ClientEof()}),
                 {kMail1}});
    // During the check: the status line of a message that came whole with
    // it waits for the message, or goes at the first tick; NOOP every sixth
    // tick (its answer never reaches the client), "Received:" every
    // forty-first; the client's own NOOP waits and gets its own answer
    // afterwards.
    f.push_back({"keep_alive_during_check", Proto::POP3, kAnswerInSteps,
                 With(With(Opening(),
                           {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                            Captured(1), ClientSilent(), Ticks(1), ClientExpect("+OK\r\n"), Ticks(4), ServerSilent(),
                            Ticks(1),
                            ServerExpect("NOOP\r\n"), ServerSend("+OK\r\n"), ClientSend("NOOP\r\n"), ServerSilent(),
                            Ticks(34), ClientSilent(), Ticks(1), ClientExpect(kReceived), ServerExpect("NOOP\r\n"),
                            ServerExpect("NOOP\r\n"), ServerExpect("NOOP\r\n"), ServerExpect("NOOP\r\n"),
                            ServerExpect("NOOP\r\n"), ServerSend(Repeat("+OK\r\n", 5)), ClientSilent(), Answer(MAIL_VERDICT_DELIVER),
                            ClientExpect(kMail1), ServerExpect("NOOP\r\n"), ServerSend("+OK\r\n"),
                            ClientExpect("+OK\r\n")}),
                      Quit()),
                 {kMail1}});
    // A RETR sent while the previous message is checked waits until that
    // message went out; the answer to the proxy's NOOP never starts a
    // capture, and the worker's file stays as it was handed over.
    f.push_back({"retr_during_check_waits", Proto::POP3, kAnswerInSteps,
                 With(With(Opening(),
                           {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                            Captured(1), ClientSend("RETR 2\r\n"), Pause(), ServerSilent(), Ticks(6),
                            ClientExpect("+OK\r\n"), ServerExpect("NOOP\r\n"), ServerSend("+OK\r\n"), Pause(),
                            Answer(MAIL_VERDICT_DELIVER), ClientExpect(kMail1), ServerExpect("RETR 2\r\n"),
                            ServerSend("+OK\r\n" + kMail2), Captured(2), Answer(MAIL_VERDICT_DELIVER), ClientExpect("+OK\r\n" + kMail2)}),
                      Quit()),
                 {kMail1, kMail2}});
    // More held commands than the stream holds: reading stops while it is
    // full and resumes as the held lines go out, in order.
    f.push_back({"many_commands_held_during_check", Proto::POP3, kAnswerInSteps,
                 With(With(Opening(),
                           {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                            Captured(1), ClientSend(Repeat("NOOP\r\n", 4000)), Pause(), ServerSilent(), Answer(MAIL_VERDICT_DELIVER),
                            ClientExpect("+OK\r\n" + kMail1), ServerExpect(Repeat("NOOP\r\n", 4000)),
                            ServerSend(Repeat("+OK\r\n", 4000)), ClientExpect(Repeat("+OK\r\n", 4000))}),
                      Quit()),
                 {kMail1}});
    // The server goes away in the middle of a message: the partial capture
    // is never delivered nor checked, and both sides are closed.
    f.push_back({"server_closes_in_the_middle_of_retr", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                  ServerSend("+OK\r\nSubject: cut\r\n\r\npart"), ClientExpect("+OK\r\n"), ServerClose(),
                                  ClientEof(), Sessions(0)}),
                 {}});
    // The client goes away while its message is being checked: the session
    // stays for the verdict, then goes.
    f.push_back({"client_closes_while_mail_is_checked", Proto::POP3, kAnswerInSteps,
                 With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                                  Captured(1), ClientClose(), Pause(), Sessions(1), Answer(MAIL_VERDICT_DELIVER),
                                  Sessions(0), ServerEof()}),
                 {kMail1}});
    // A reply line longer than the stream holds ends the session.
    f.push_back({"overlong_reply_line_ends_the_session", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ClientSend("STAT\r\n"), ServerExpect("STAT\r\n"), ServerSend(std::string(20480, 'x')),
                                  ClientEof(), ServerEof()}),
                 {}});
    // A command of known shape before a pipelined RETR: the RETR goes only
    // once that reply is over, however many lines it has.
    struct Shape { const char* command; const char* reply; };
    for (const Shape& c : {Shape{"LIST 1\r\n", "+OK 1 40\r\n"}, Shape{"UIDL\r\n", "+OK\r\n1 a\r\n2 b\r\n.\r\n"},
                           Shape{"UIDL 1\r\n", "+OK 1 a\r\n"}, Shape{"CAPA\r\n", "+OK\r\nTOP\r\nSASL PLAIN\r\n.\r\n"},
                           Shape{"TOP 1 0\r\n", "-ERR no such message\r\n"}, Shape{"LANG\r\n", "+OK\r\nen English\r\n.\r\n"},
                           Shape{"STAT\r\n", "+OK 1 40\r\n"}}) {
        f.push_back({"known_reply_shape_before_retr", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(Opening(), {ClientSend(std::string(c.command) + "RETR 1\r\n"), ServerExpect(c.command),
                                           ServerSilent(), ServerSend(c.reply), ClientExpect(c.reply),
                                           ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                                           ClientExpect("+OK\r\n" + kMail1)}),
                          Quit()),
                     {kMail1}});
    }
    // Behind a command of unknown shape the proxy sends a NOOP of its own:
    // its answer, never shown to the client, marks the end of that reply.
    for (const char* reply : {"+OK list\r\na\r\n+OK b\r\n.\r\n", "+OK done\r\n", "-ERR unknown command\r\n"}) {
        f.push_back({"unknown_command_before_retr", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(Opening(), {ClientSend("XLST\r\nRETR 1\r\n"), ServerExpect("XLST\r\nNOOP\r\n"),
                                           ServerSilent(), ServerSend(std::string(reply) + "+OK\r\n"),
                                           ClientExpect(reply), ServerExpect("RETR 1\r\n"),
                                           ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1)}),
                          Quit()),
                     {kMail1}});
    }
    // The unknown reply came before the RETR: a status line alone leaves its
    // end open, so the RETR still waits for the proxy's NOOP to be answered.
    f.push_back({"retr_after_an_answered_unknown_command", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("XFOO\r\n"), ServerExpect("XFOO\r\n"), ServerSend("+OK done\r\n"),
                                       ClientExpect("+OK done\r\n"), ClientSend("RETR 1\r\n"), ServerExpect("NOOP\r\n"),
                                       ServerSend("+OK\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1),
                                       ClientExpect("+OK\r\n" + kMail1)}),
                      Quit()),
                 {kMail1}});
    // A SASL exchange: the client's answers are no commands, whatever their
    // bytes ("retr..." starts no capture); its RETR after it works.
    f.push_back({"auth_exchange_with_a_retr_like_answer", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With({ServerSend(kGreeting), ClientExpect(kGreeting), ClientSend("AUTH LOGIN\r\n"),
                            ServerExpect("AUTH LOGIN\r\n"), ServerSend("+ VXNlcm5hbWU6\r\n"),
                            ClientExpect("+ VXNlcm5hbWU6\r\n"), ClientSend("retrYWxpY2U=\r\n"),
                            ServerExpect("retrYWxpY2U=\r\n"), ServerSend("+ UGFzc3dvcmQ6\r\n"),
                            ClientExpect("+ UGFzc3dvcmQ6\r\n"), ClientSend("RETR\r\n"), ServerExpect("RETR\r\n"),
                            ServerSend("+OK logged in\r\n"), ClientExpect("+OK logged in\r\n"), ClientSend("RETR 1\r\n"),
                            ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1)},
                           {}),
                      Quit()),
                 {kMail1}});
    // Lines behind an AUTH wait for its outcome: they may be answers.
    f.push_back({"commands_behind_auth_wait_for_its_outcome", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With({ServerSend(kGreeting), ClientExpect(kGreeting), ClientSend("AUTH PLAIN AGE=\r\nRETR 1\r\n"),
                       ServerExpect("AUTH PLAIN AGE=\r\n"), ServerSilent(), ServerSend("-ERR authentication failed\r\n"),
                       ClientExpect("-ERR authentication failed\r\n"), ServerExpect("RETR 1\r\n"),
                       ServerSend("-ERR not logged in\r\n"), ClientExpect("-ERR not logged in\r\n")},
                      Quit()),
                 {}});
    // A positive line when nothing is owed may be a message no RETR of the
    // session announced: it is not passed on, and the session ends.
    f.push_back({"positive_line_with_nothing_owed_ends_the_session", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ServerSend("+OK\r\n" + kMail1), ClientEof(), ServerEof()}), {}});
    // The message cannot be stored: the client gets -ERR in place of the
    // server's +OK, the message's bytes are dropped, the session goes on.
    {
        Fixture unwritable{"unwritable_mail_folder", Proto::POP3, MAIL_VERDICT_DELIVER,
                           With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                                 ServerSend("+OK 40 octets\r\nSubject: one\r\n"), Pause(),
                                                 ServerSend("\r\nbody\r\n.\r\n"),
                                                 ClientExpect("-ERR [SYS/TEMP] The message cannot be checked now; "
                                                              "it stays on the server\r\n"),
                                                 ClientSend("STAT\r\n"), ServerExpect("STAT\r\n"), ServerSend("+OK 1 40\r\n"),
                                                 ClientExpect("+OK 1 40\r\n")}),
                                Quit()),
                           {}};
        unwritable.unwritableFolder = true;
        f.push_back(unwritable);
    }
    // Without a worker the message is never checked: the client gets -ERR
    // in place of the held +OK at once, and the session goes on.
    {
        Fixture noWorker{"no_worker_the_message_is_refused_at_once", Proto::POP3, MAIL_VERDICT_DELIVER,
                         With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                               ServerSend("+OK\r\n" + kMail1),
                                               ClientExpect("-ERR [SYS/TEMP] The message cannot be checked now; "
                                                            "it stays on the server\r\n"),
                                               MailGone()}),
                              Quit()),
                         {}};
        noWorker.noWorker = true;
        f.push_back(noWorker);
    }
    // Verdict 0: the checked message cannot be delivered as the check
    // decided. While the server's +OK is still held the client gets -ERR in
    // its place and the session goes on; once the +OK went out the message
    // is never ended: both connections close, with no "." and no QUIT.
    const std::string notDelivered =
        "-ERR [SYS/TEMP] The checked message cannot be delivered now; it stays on the server\r\n";
    f.push_back({"refused_while_the_status_line_is_held", Proto::POP3, kAnswerInSteps,
                 With(With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                       ServerSend("+OK\r\n" + kMail1), Captured(1), ClientSend("STAT\r\n"), Pause(),
                                       ClientSilent(), ServerSilent(), Answer(MAIL_VERDICT_REFUSE), ClientExpect(notDelivered),
                                       MailGone(), ServerExpect("STAT\r\n"), ServerSend("+OK 1 40\r\n"),
                                       ClientExpect("+OK 1 40\r\n")}),
                      Quit()),
                 {kMail1}});
    for (int keepAlive : {0, 1}) {
        std::vector<Step> steps = With(Opening(), {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                                   ServerSend("+OK\r\n" + kMail1), Captured(1), Ticks(1),
                                                   ClientExpect("+OK\r\n")});
        // The keep-alive ticks also sent the server NOOPs it never answered.
        if (keepAlive) steps = With(steps, {Ticks(40), ClientExpect(kReceived)});
        steps = With(steps, {Answer(MAIL_VERDICT_REFUSE), ClientEof(), keepAlive ? ServerTail("NOOP\r\n") : ServerEof(), Sessions(0)});
        f.push_back({keepAlive ? "refused_after_status_line_and_keep_alive" : "refused_after_the_status_line",
                     Proto::POP3, kAnswerInSteps, steps, {kMail1}});
    }
    f.push_back({"overlong_command_line_ends_the_session", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ClientSend(std::string(20480, 'y')), ClientEof(), ServerEof()}),
                 {}});
    // STLS with TLS off in the plug-in: refused, the session goes on in
    // plain text and still captures; accepted, the rest is relayed byte for
    // byte and nothing in it is taken for a RETR or a message.
    f.push_back({"stls_refused_goes_on_in_plain_text", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(Opening(), {ClientSend("STLS\r\n"), ServerExpect("STLS\r\n"),
                                       ServerSend("-ERR not now\r\n"), ClientExpect("-ERR not now\r\n"),
                                       ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"),
                                       ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1)}),
                      Quit()),
                 {kMail1}});
    f.push_back({"stls_accepted_with_tls_off_is_relayed_untouched", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(Opening(), {ClientSend("STLS\r\n"), ServerExpect("STLS\r\n"),
                                  ServerSend("+OK begin TLS\r\n"), ClientExpect("+OK begin TLS\r\n"),
                                  ClientSend(std::string("\x16\x03\x01\x00\x00", 5) + "RETR 1\r\n"),
                                  ServerExpect(std::string("\x16\x03\x01\x00\x00", 5) + "RETR 1\r\n"),
                                  ServerSend("+OK\r\n" + kMail1), ClientExpect("+OK\r\n" + kMail1), Captured(0),
                                  ServerClose(), ClientEof()}),
                 {}});
    // STLS with TLS on, accepted by a server that then speaks no TLS: the
    // client hears why as the reply to its command.
    {
        Fixture noTls = {"stls_to_a_server_without_tls_is_refused_with_the_reason", Proto::POP3, MAIL_VERDICT_DELIVER,
                         With(Opening(), {ClientSend("STLS\r\n"), ServerExpect("STLS\r\n"),
                                          ServerSend("+OK begin\r\n"), Pause(), ServerSend("+OK plain text again\r\n"),
                                          ClientExpect("-ERR [SYS/PERM] plain text where TLS was due\r\n"),
                                          ClientClose(), Sessions(0)}),
                         {}};
        noTls.tlsOn = true;
        f.push_back(noTls);
    }
    return f;
}

class Pop3Wire : public ::testing::TestWithParam<Fixture> {};

TEST_P(Pop3Wire, Dialogue) { wire::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixtures, Pop3Wire, ::testing::ValuesIn(Pop3Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) {
                             return std::string(i.param.name) + "_" + std::to_string(i.index);
                         });

}  // namespace
