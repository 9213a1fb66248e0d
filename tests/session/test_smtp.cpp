// SMTP sessions on the wire: what the client and the server see, and what
// the worker is given.
#include <gtest/gtest.h>

#include "WireHarness.h"

using namespace wire;

namespace {

const std::string k354 = "354 Send from Quillon mail proxy\r\n";
const std::string kMail = "Subject: hi\r\n\r\nhello\r\n..dot\r\n.\r\n";
const std::string kMail2 = "Subject: again\r\n\r\nmore\r\n.\r\n";
const std::string kBlocked = "451 The action has been aborted!\r\n421 Remote Close!\r\n";
const std::string kLocalError = "451 Requested action aborted: local error in processing\r\n";
const std::string kServerLost = "451 Requested action aborted: the mail server closed the connection\r\n";
const std::string kNoReply = "451 Requested action aborted: no reply from the mail server in time\r\n";
const std::string kBadReply = "451 Requested action aborted: the mail server's reply was not understood\r\n";

std::vector<Step> With(std::vector<Step> head, const std::vector<Step>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Greeting, EHLO and one transaction up to the proxy's 354.
std::vector<Step> UpToData(const std::string& dataLine = "DATA\r\n") {
    return {ServerSend("220 mx ready\r\n"),
            ClientExpect("220 mx ready\r\n"),
            ClientSend("EHLO me\r\n"),
            ServerExpect("EHLO me\r\n"),
            ServerSend("250-mx\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n"),
            ClientExpect("250-mx\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n"),
            ClientSend("MAIL FROM:<a@x>\r\n"),
            ServerExpect("MAIL FROM:<a@x>\r\n"),
            ServerSend("250 ok\r\n"),
            ClientExpect("250 ok\r\n"),
            ClientSend("RCPT TO:<b@y>\r\n"),
            ServerExpect("RCPT TO:<b@y>\r\n"),
            ServerSend("250 ok\r\n"),
            ClientExpect("250 ok\r\n"),
            ClientSend(dataLine),
            ClientExpect(k354),
            ServerSilent()};
}

// After the client's end of data: nothing reaches it until the server's
// own reply to the mail, which it then gets whole.
std::vector<Step> Submit(const std::string& mail = kMail, const std::string& reply = "250 queued\r\n") {
    return {ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"), ServerExpect(mail), ClientSilent(),
            ServerSend(reply), ClientExpect(reply)};
}

std::vector<Step> Quit() {
    return {ClientSend("QUIT\r\n"), ServerExpect("QUIT\r\n"), ServerSend("221 bye\r\n"), ClientExpect("221 bye\r\n"),
            ServerClose(), ClientEof()};
}

// The session goes on after a refusal: the client's next commands reach the
// server and their replies come back.
std::vector<Step> GoesOn() {
    return With({ClientSend("RSET\r\n"), ServerExpect("RSET\r\n"), ServerSend("250 reset\r\n"),
                 ClientExpect("250 reset\r\n")},
                Quit());
}

std::vector<Fixture> SmtpFixtures() {
    std::vector<Fixture> f;
    // DATA in any letter case, and DATAX, is answered by the proxy.
    for (const char* data : {"DATA\r\n", "data\r\n", "Data\r\n", "DATAX\r\n"}) {
        f.push_back({"submission", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(With(With(UpToData(data), {ClientSend(kMail)}), Submit()), Quit()), {kMail}});
    }
    // A mail of several delivery blocks, kept in memory beside its file, goes
    // out over several turns of the socket thread; so does one too large to
    // be kept, from its file; and the next mail of the session after each.
    for (size_t size : {size_t(200000), size_t(300000)}) {
        std::string big = "Subject: big\r\n\r\n";
        while (big.size() < size) big += std::string(70, 'b') + "\r\n";
        big += ".\r\n";
        f.push_back({"mail_of_several_blocks", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(With(With(With(With(UpToData(), {ClientSend(big)}), Submit(big)), {ClientSend("MAIL FROM:<a@x>\r\n"),
                          ServerExpect("MAIL FROM:<a@x>\r\n"), ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n"),
                          ClientSend("RCPT TO:<b@x>\r\n"), ServerExpect("RCPT TO:<b@x>\r\n"), ServerSend("250 ok\r\n"),
                          ClientExpect("250 ok\r\n"), ClientSend("DATA\r\n"), ClientExpect(k354),
                          ClientSend(kMail2)}), Submit(kMail2)), Quit()),
                     {big, kMail2}});
    }
    // The server's final reply to the mail is judged by its last line and
    // relayed whole; the QUIT after it gets its own reply, not that line.
    f.push_back({"multi_line_final_reply_then_quit", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(With(UpToData(), {ClientSend(kMail)}),
                           Submit(kMail, "250-2.0.0 Queued as ABC\r\n250 2.0.0 Ok\r\n")),
                      Quit()),
                 {kMail}});
    // A multi-line 354 answers the proxy's own DATA: none of it reaches the client.
    f.push_back({"multi_line_354_is_the_proxys", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"),
                                        ServerSend("354-send\r\n354 end with .\r\n"), ServerExpect(kMail),
                                        ClientSilent(), ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n")}),
                      Quit()),
                 {kMail}});
    // CHUNKING is hidden from the client, so its mail comes with DATA, which
    // the proxy captures, and never with BDAT, which it would not.
    f.push_back({"chunking_not_offered", Proto::SMTP, MAIL_VERDICT_REFUSE,
                 {ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("EHLO me\r\n"),
                  ServerExpect("EHLO me\r\n"), ServerSend("250-mx\r\n250-chunking\r\n250-CHUNKINGX\r\n250 CHUNKING\r\n"),
                  ClientExpect("250-mx\r\n250-X-QLSKIP\r\n250-CHUNKINGX\r\n250 X-QLSKIP\r\n"), ServerClose(),
                  ClientEof()}});
    // The end of data and QUIT in one write: QUIT waits until the server has
    // taken the mail, and its reply follows the server's acceptance.
    f.push_back({"pipelined_end_of_data_and_quit", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(UpToData(), {ClientSend(kMail + "QUIT\r\n")}),
                      {ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"), ServerExpect(kMail),
                       ServerSend("250 queued\r\n"), ClientExpect("250 queued\r\n"), ServerExpect("QUIT\r\n"),
                       ServerSend("221 bye\r\n"), ClientExpect("221 bye\r\n"), ServerClose(), ClientEof()}),
                 {kMail}});
    // A pipelined group that ends with DATA: the 354 comes after the replies
    // to the commands before it, in order.
    f.push_back({"pipelined_group_ending_with_data", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With({ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"),
                            ClientSend("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"),
                            ServerExpect("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n"), ClientSilent(),
                            ServerSend("250 ok\r\n250 ok\r\n"), ClientExpect("250 ok\r\n250 ok\r\n" + k354),
                            ClientSend(kMail)},
                           Submit()),
                      Quit()),
                 {kMail}});
    // A client that does not read while the reply before its DATA is cut in
    // the middle: the proxy's 354 follows that line, never goes inside it.
    {
        const std::string longReply = "250 " + std::string(18000, 'r') + "\r\n";
        Fixture slow{"slow_client_354_after_a_partly_sent_reply", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(With({ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"),
                                ClientSend("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"),
                                ServerExpect("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n"),
                                ServerSend("250 ok\r\n" + longReply), Pause(),
                                ClientExpect("250 ok\r\n" + longReply + k354), ClientSend(kMail)},
                               Submit()),
                          Quit()),
                     {kMail}};
        slow.clientBuffer = 2048;
        f.push_back(slow);
    }
    // Data that comes with the DATA command starts the capture; the mail is
    // submitted with the rewritten content.
    f.push_back({"data_with_the_command_and_rewritten_file", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With({ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("DATA\r\n" + kMail),
                            ClientExpect(k354)},
                           Submit("Subject: [x]\r\n\r\n.\r\n")),
                      Quit()),
                 {kMail},
                 "Subject: [x]\r\n\r\n.\r\n"});
    f.push_back({"empty_mail", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(With(UpToData(), {ClientSend(".\r\n")}), Submit(".\r\n")), Quit()), {".\r\n"}});
    // Verdict 0: two whole reply lines, the server gets QUIT, both sides close.
    f.push_back({"blocked_mail", Proto::SMTP, MAIL_VERDICT_REFUSE,
                 With(UpToData(), {ClientSend(kMail + "QUIT\r\n"), ClientExpect(kBlocked), ServerExpect("QUIT\r\n"),
                                   ServerEof(), ClientEof()}),
                 {kMail}});
    // The server refuses before the body (DATA) or after it (the mail): the
    // client gets the server's reply, all of it, and the session goes on.
    f.push_back({"server_refuses_data", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ClientSilent(),
                                        ServerSend("554-5.5.1 no valid\r\n554 5.5.1 recipients\r\n"),
                                        ClientExpect("554-5.5.1 no valid\r\n554 5.5.1 recipients\r\n"),
                                        ServerSilent()}),
                      GoesOn()),
                 {kMail}});
    f.push_back({"server_refuses_the_mail", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(With(UpToData(), {ClientSend(kMail)}), Submit(kMail, "552 5.3.4 too big\r\n")),
                      {ClientSend("MAIL FROM:<a@x>\r\n"), ServerExpect("MAIL FROM:<a@x>\r\n"), ServerSend("250 ok\r\n"),
                       ClientExpect("250 ok\r\n"), ClientSend("DATA\r\n"), ClientExpect(k354), ClientSend(kMail2),
                       ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"), ServerExpect(kMail2), ClientSilent(),
                       ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n")}),
                 {kMail, kMail2}});
    // The server answers while the mail is still being sent: its refusal
    // is the client's reply, and the delivery stops there.
    {
        const std::string big = "Subject: big\r\n\r\n" + Repeat(std::string(998, 'b') + "\r\n", 8000) + ".\r\n";
        f.push_back({"server_refuses_before_the_end_of_the_mail", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(UpToData(), {ClientSend(big), ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"),
                                       ServerSend("552 5.3.4 too big\r\n"), ClientExpect("552 5.3.4 too big\r\n"),
                                       ClientEof(), ServerTail("QUIT\r\n")}),
                     {big}});
    }
    // Replies that make no sense where the server's word on the mail is due.
    for (const char* reply : {"250-x\r\n250-y\r\n220 what\r\n", "hello\r\n"}) {
        f.push_back({"server_reply_not_understood", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ServerSend(reply),
                                       ClientExpect(kBadReply), ClientEof(), ServerTail("QUIT\r\n")}),
                     {kMail}});
    }
    // The server goes away after the mail, before its reply (closed or
    // reset), or while the mail is checked: a 451, and the session ends.
    f.push_back({"server_closes_before_its_reply", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"),
                                   ServerExpect(kMail), ServerClose(), ClientExpect(kServerLost), ClientEof()}),
                 {kMail}});
    f.push_back({"server_resets_before_its_reply", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"),
                                   ServerExpect(kMail), ServerReset(), ClientExpect(kServerLost), ClientEof()}),
                 {kMail}});
    f.push_back({"server_closes_while_mail_is_checked", Proto::SMTP, kAnswerInSteps,
                 With(UpToData(), {ClientSend(kMail), Captured(1), ServerSend("421 going down\r\n"), ServerClose(),
                                   ClientExpect(kServerLost), ClientEof(), Sessions(1), Answer(MAIL_VERDICT_DELIVER), Sessions(0)}),
                 {kMail}});
    // The server goes while the client still sends its mail: the client
    // hears of it at its end of data.
    f.push_back({"server_closes_during_the_data", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(UpToData(), {ClientSend("Subject: x\r\n\r\npart\r\n"), Pause(), ServerClose(), Pause(),
                                   ClientSilent(), ClientSend("rest\r\n.\r\n"), ClientExpect(kServerLost),
                                   ClientEof()}),
                 {}});
    // Server lines while the mail is with the worker answer nothing the
    // client asked: they never reach it.
    f.push_back({"server_lines_during_the_check_are_dropped", Proto::SMTP, kAnswerInSteps,
                 With(With(UpToData(), {ClientSend(kMail), Captured(1), ServerSend("250 late\r\n250-PIPELINING\r\n"),
                                        Pause(), ClientSilent(), Answer(MAIL_VERDICT_DELIVER)}),
                      {ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"), ServerExpect(kMail),
                       ServerSend("250 queued\r\n"), ClientExpect("250 queued\r\n"), ServerClose(), ClientEof()}),
                 {kMail}});
    // A long check: nothing goes to the client meanwhile, its commands wait.
    f.push_back({"long_check_sends_nothing", Proto::SMTP, kAnswerInSteps,
                 With(UpToData(), {ClientSend(kMail), Captured(1), Ticks(120), ClientSilent(), ClientSend("NOOP\r\n"),
                                   ServerSilent(), Answer(MAIL_VERDICT_DELIVER), ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"),
                                   ServerExpect(kMail), ServerSend("250 queued\r\n"), ClientExpect("250 queued\r\n"),
                                   ServerExpect("NOOP\r\n"), ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n"),
                                   ServerClose(), ClientEof()}),
                 {kMail}});
    // The next transaction, sent while the mail is checked, waits: no DATA
    // is answered and no capture starts until the first mail was taken.
    f.push_back({"next_transaction_during_check", Proto::SMTP, kAnswerInSteps,
                 With(With(With(With(UpToData(), {ClientSend(kMail), Captured(1),
                                                  ClientSend("MAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\nDATA\r\n"), Pause(),
                                                  ServerSilent(), ClientSilent(), Answer(MAIL_VERDICT_DELIVER)}),
                                Submit()),
                           {ServerExpect("MAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\n"), ServerSend("250 ok\r\n250 ok\r\n"),
                            ClientExpect("250 ok\r\n250 ok\r\n" + k354), ClientSend(kMail2), Captured(2), Answer(MAIL_VERDICT_DELIVER)}),
                      With(Submit(kMail2), Quit())),
                 {kMail, kMail2}});
    // No outcome within ten minutes of the end of data (here: a check that
    // never ends): a 451; the verdict that comes later delivers nothing.
    f.push_back({"no_outcome_in_ten_minutes", Proto::SMTP, kAnswerInSteps,
                 With(UpToData(), {ClientSend(kMail), Captured(1), Ticks(599), ClientSilent(), Ticks(1),
                                   ClientExpect(kNoReply), ClientEof(), ServerExpect("QUIT\r\n"), Sessions(1),
                                   Answer(MAIL_VERDICT_DELIVER), Sessions(0), ServerEof()}),
                 {kMail}});
    // The same bound holds while the server keeps the proxy waiting.
    f.push_back({"server_silent_after_the_mail", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ServerSend("354 go\r\n"),
                                   ServerExpect(kMail), Ticks(600), ClientExpect(kNoReply), ClientEof(),
                                   ServerTail("QUIT\r\n")}),
                 {kMail}});
    f.push_back({"client_closes_while_mail_is_checked", Proto::SMTP, kAnswerInSteps,
                 With(UpToData(), {ClientSend(kMail), Captured(1), ClientClose(), Pause(), Sessions(1), ServerSilent(),
                                   Answer(MAIL_VERDICT_DELIVER), Sessions(0), ServerEof()}),
                 {kMail}});
    f.push_back({"server_answers_data_with_250", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(UpToData(), {ClientSend(kMail), ServerExpect("DATA\r\n"), ServerSend("250 send it\r\n"),
                                        ServerExpect(kMail), ServerSend("250 queued\r\n"), ClientExpect("250 queued\r\n")}),
                      Quit()),
                 {kMail}});
    // Without a worker the mail is never sent and never checked: the client
    // hears at once that it was not taken, and the session goes on.
    {
        Fixture noWorker{"no_worker_the_mail_is_refused_at_once", Proto::SMTP, MAIL_VERDICT_DELIVER,
                         With(With(UpToData(), {ClientSend(kMail), ClientExpect(kLocalError), ServerSilent()}),
                              GoesOn()),
                         {}};
        noWorker.noWorker = true;
        f.push_back(noWorker);
    }
    // The mail cannot be stored: the client's end of data gets a 451, the
    // server nothing, and the session goes on.
    {
        Fixture unwritable{"unwritable_mail_folder", Proto::SMTP, MAIL_VERDICT_DELIVER,
                           With(With(UpToData(), {ClientSend("Subject: x\r\n\r\n"), Pause(), ClientSend("body\r\n.\r\n"),
                                                  ClientExpect(kLocalError), ServerSilent()}),
                                GoesOn()),
                           {}};
        unwritable.unwritableFolder = true;
        f.push_back(unwritable);
    }
    f.push_back({"overlong_command_line_ends_the_session", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 {ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("EHLO " + std::string(20480, 'z')),
                  ClientEof(), ServerEof()},
                 {}});
    // STARTTLS with TLS off in the plug-in. Refused by the server: the
    // session goes on in plain text and still checks the mail. Accepted:
    // the rest is relayed byte for byte both ways, never read as commands
    // (no 354 of the proxy's, nothing captured); a command the client sent
    // behind STARTTLS before the reply is dropped, as it came before TLS.
    {
        std::vector<Step> refused = {ServerSend("220 mx ready\r\n"), ClientExpect("220 mx ready\r\n"),
                                     ClientSend("STARTTLS\r\n"), ServerExpect("STARTTLS\r\n"),
                                     ServerSend("454 4.7.0 TLS not available now\r\n"),
                                     ClientExpect("454 4.7.0 TLS not available now\r\n")};
        std::vector<Step> rest = UpToData();
        rest.erase(rest.begin(), rest.begin() + 2);  // the greeting came already
        f.push_back({"starttls_refused_goes_on_in_plain_text", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(With(With(refused, rest), {ClientSend(kMail)}), With(Submit(), {ServerClose(), ClientEof()})),
                     {kMail}});
    }
    f.push_back({"starttls_accepted_with_tls_off_is_relayed_untouched", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 {ServerSend("220 mx ready\r\n"), ClientExpect("220 mx ready\r\n"),
                  ClientSend("STARTTLS\r\nMAIL FROM:<a@x>\r\n"), ServerExpect("STARTTLS\r\n"), ServerSilent(),
                  ServerSend("220 go ahead\r\n"), ClientExpect("220 go ahead\r\n"),
                  ClientSend(std::string("\x16\x03\x01\x00\x05hello", 10) + "DATA\r\n" + kMail),
                  ServerExpect(std::string("\x16\x03\x01\x00\x05hello", 10) + "DATA\r\n" + kMail),
                  ServerSend("354 x\r\n250 ok\r\n"), ClientExpect("354 x\r\n250 ok\r\n"), Captured(0),
                  ServerClose(), ClientEof()},
                 {}});
    // STARTTLS with TLS on. Refused by the server: plain text goes on as
    // before. Accepted, but the server then speaks no TLS: the client
    // hears why in plain text as the reply to its command, and the session
    // ends once it has closed; nothing of the server's reaches it.
    {
        Fixture refusedOn = f[f.size() - 2];
        refusedOn.name = "starttls_refused_with_tls_on_goes_on_in_plain_text";
        refusedOn.tlsOn = true;
        f.push_back(refusedOn);
    }
    {
        Fixture noTls = {"starttls_to_a_server_without_tls_is_refused_with_the_reason", Proto::SMTP, MAIL_VERDICT_DELIVER,
                         {ServerSend("220 mx ready\r\n"), ClientExpect("220 mx ready\r\n"), ClientSend("STARTTLS\r\n"),
                          ServerExpect("STARTTLS\r\n"), ServerSend("220 go ahead\r\n"), Pause(),
                          ServerSend("250 plain text again\r\n"),
                          ClientExpect("454 TLS not available: plain text where TLS was due\r\n"), ClientClose(),
                          Sessions(0)},
                         {}};
        noTls.tlsOn = true;
        f.push_back(noTls);
    }
    return f;
}

class SmtpWire : public ::testing::TestWithParam<Fixture> {};

TEST_P(SmtpWire, Dialogue) { wire::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixtures, SmtpWire, ::testing::ValuesIn(SmtpFixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) {
                             return std::string(i.param.name) + "_" + std::to_string(i.index);
                         });

}  // namespace
