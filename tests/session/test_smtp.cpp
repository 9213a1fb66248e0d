// SMTP sessions on the wire: what the client and the server see, and what
// the worker is given.
#include <gtest/gtest.h>

#include "WireHarness.h"

using namespace wire;

namespace {

const std::string k354 = "354 Send from Quillon mail proxy\r\n";
const std::string kMail = "Subject: hi\r\n\r\nhello\r\n..dot\r\n.\r\n";
const std::string kMail2 = "Subject: again\r\n\r\nmore\r\n.\r\n";
const std::string kAbort = "\r\n451 The action has been aborted!\r\n\r\n421 Remote Close!\r\n";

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

// After "250 " went to the client: the proxy submits the mail.
std::vector<Step> Submit(const std::string& mail = kMail) {
    return {ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"), ServerExpect(mail), ServerSend("250 queued\r\n"),
            ClientExpect("\r\n")};
}

std::vector<Step> Quit() {
    return {ClientSend("QUIT\r\n"), ServerExpect("QUIT\r\n"), ServerSend("221 bye\r\n"), ClientExpect("221 bye\r\n"),
            ServerClose(), ClientEof()};
}

std::vector<Fixture> SmtpFixtures() {
    std::vector<Fixture> f;
    // DATA in any letter case, and DATAX, is answered by the proxy.
    for (const char* data : {"DATA\r\n", "data\r\n", "Data\r\n", "DATAX\r\n"}) {
        f.push_back({"submission", Proto::SMTP, 1,
                     With(With(With(UpToData(data), {ClientSend(kMail), ClientExpect("250 ")}), Submit()), Quit()),
                     {kMail}});
    }
    // CHUNKING is hidden from the client, so its mail comes with DATA, which
    // the proxy captures, and never with BDAT, which it would not.
    f.push_back({"chunking_not_offered", Proto::SMTP, 0,
                 {ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("EHLO me\r\n"),
                  ServerExpect("EHLO me\r\n"), ServerSend("250-mx\r\n250-chunking\r\n250-CHUNKINGX\r\n250 CHUNKING\r\n"),
                  ClientExpect("250-mx\r\n250-X-QLSKIP\r\n250-CHUNKINGX\r\n250 X-QLSKIP\r\n"), ServerClose(),
                  ClientEof()}});
    // The end of data and QUIT in one write: QUIT waits until the server has
    // taken the mail, and its reply follows the completed 250 line.
    f.push_back({"pipelined_end_of_data_and_quit", Proto::SMTP, 1,
                 With(With(UpToData(), {ClientSend(kMail + "QUIT\r\n"), ClientExpect("250 ")}),
                      {ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"), ServerExpect(kMail),
                       ServerSend("250 queued\r\n"), ClientExpect("\r\n"), ServerExpect("QUIT\r\n"),
                       ServerSend("221 bye\r\n"), ClientExpect("221 bye\r\n"), ServerClose(), ClientEof()}),
                 {kMail}});
    // A pipelined group that ends with DATA: the 354 comes after the replies
    // to the commands before it, in order.
    f.push_back({"pipelined_group_ending_with_data", Proto::SMTP, 1,
                 With(With({ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"),
                            ClientSend("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"),
                            ServerExpect("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n"), ClientSilent(),
                            ServerSend("250 ok\r\n250 ok\r\n"), ClientExpect("250 ok\r\n250 ok\r\n" + k354),
                            ClientSend(kMail), ClientExpect("250 ")},
                           Submit()),
                      Quit()),
                 {kMail}});
    // Data that comes with the DATA command starts the capture; the mail is
    // submitted with the rewritten content.
    f.push_back({"data_with_the_command_and_rewritten_file", Proto::SMTP, 1,
                 With(With({ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("DATA\r\n" + kMail),
                            ClientExpect(k354 + "250 ")},
                           Submit("Subject: [x]\r\n\r\n.\r\n")),
                      Quit()),
                 {kMail},
                 "Subject: [x]\r\n\r\n.\r\n"});
    f.push_back({"empty_mail", Proto::SMTP, 1,
                 With(With(With(UpToData(), {ClientSend(".\r\n"), ClientExpect("250 ")}), Submit(".\r\n")), Quit()),
                 {".\r\n"}});
    // Verdict 0: the pending line is closed by the 451 text, then 421; the
    // server gets QUIT and both sides are closed.
    f.push_back({"blocked_mail", Proto::SMTP, 0,
                 With(UpToData(), {ClientSend(kMail + "QUIT\r\n"), ClientExpect("250 " + kAbort), ServerExpect("QUIT\r\n"),
                                   ServerEof(), ClientEof()}),
                 {kMail}});
    // The server refuses the proxy's DATA: QUIT to it, the client's line is
    // never completed and both sides are closed.
    f.push_back({"server_refuses_data", Proto::SMTP, 1,
                 With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), ServerExpect("DATA\r\n"),
                                   ServerSend("554 no valid recipients\r\n"), ServerExpect("QUIT\r\n"), ServerEof(),
                                   ClientEof()}),
                 {kMail}});
    f.push_back({"server_refuses_the_mail", Proto::SMTP, 1,
                 With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), ServerExpect("DATA\r\n"),
                                   ServerSend("354 go\r\n"), ServerExpect(kMail), ServerSend("552 too big\r\n"),
                                   ServerExpect("QUIT\r\n"), ServerEof(), ClientEof()}),
                 {kMail}});
    // Codes of continuation lines are 0: passed on while the mail is with the
    // worker, fatal where the proxy waits for the server's acceptance.
    f.push_back({"continuation_line_codes", Proto::SMTP, -1,
                 With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Captured(1), ServerSend("250 late\r\n"),
                                   ServerSend("250-PIPELINING\r\n"), ClientExpect("250-PIPELINING\r\n"), Answer(1),
                                   ServerExpect("DATA\r\n"), ServerSend("250-x\r\n"), ServerExpect("QUIT\r\n"), ServerEof(),
                                   ClientEof()}),
                 {kMail}});
    // A filler every 42nd tick while the mail is with the worker; the client's
    // commands wait; its line is completed once the server took the mail.
    f.push_back({"fillers_during_a_long_check", Proto::SMTP, -1,
                 With(With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Captured(1), Ticks(41), ClientSilent(),
                                        Ticks(1), ClientExpect("F"), Ticks(42), ClientExpect("F"), ClientSend("NOOP\r\n"),
                                        ServerSilent(), Answer(1)}),
                      {ServerExpect("DATA\r\n"), ServerSend("354 go ahead\r\n"), ServerExpect(kMail),
                       ServerSend("250 queued\r\n"), ClientExpect("\r\n"), ServerExpect("NOOP\r\n"),
                       ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n"), ServerClose(), ClientEof()}),
                 {kMail}});
    // The next transaction, sent while the mail is checked, waits: no DATA
    // is answered and no capture starts until the first mail was taken.
    f.push_back({"next_transaction_during_check", Proto::SMTP, -1,
                 With(With(With(With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Captured(1),
                                                  ClientSend("MAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\nDATA\r\n"), Pause(),
                                                  ServerSilent(), ClientSilent(), Answer(1)}),
                                Submit()),
                           {ServerExpect("MAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\n"), ServerSend("250 ok\r\n250 ok\r\n"),
                            ClientExpect("250 ok\r\n250 ok\r\n" + k354), ClientSend(kMail2), ClientExpect("250 "),
                            Captured(2), Answer(1)}),
                      With(Submit(kMail2), Quit())),
                 {kMail, kMail2}});
    // Fifty fillers, then the check has taken too long: QUIT and the end;
    // the session itself lives until the verdict.
    f.push_back({"filler_limit_ends_the_session", Proto::SMTP, -1,
                 With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Captured(1), Ticks(42 * 50),
                                   ClientExpect(std::string(50, 'F')), Ticks(41), ServerSilent(), Ticks(1),
                                   ServerExpect("QUIT\r\n"), ClientSilent(), Sessions(1), Answer(1), Sessions(0),
                                   ServerEof(), ClientEof()}),
                 {kMail}});
    f.push_back({"client_closes_while_mail_is_checked", Proto::SMTP, -1,
                 With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Captured(1), ClientClose(), Pause(),
                                   Sessions(1), ServerSilent(), Answer(1), Sessions(0), ServerEof()}),
                 {kMail}});
    f.push_back({"server_answers_data_with_250", Proto::SMTP, 1,
                 With(With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), ServerExpect("DATA\r\n"),
                                        ServerSend("250 send it\r\n"), ServerExpect(kMail), ServerSend("250 queued\r\n"),
                                        ClientExpect("\r\n")}),
                      Quit()),
                 {kMail}});
    // Without a worker the mail stays pending with fillers; a close still
    // ends and destroys the session.
    {
        Fixture noWorker{"no_worker_session_still_goes_on_close", Proto::SMTP, 1,
                         With(UpToData(), {ClientSend(kMail), ClientExpect("250 "), Ticks(42), ClientExpect("F"),
                                           ServerSilent(), ClientClose(), Sessions(0), ServerEof()}),
                         {}};
        noWorker.noWorker = true;
        f.push_back(noWorker);
    }
    f.push_back({"overlong_command_line_ends_the_session", Proto::SMTP, 1,
                 {ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n"), ClientSend("EHLO " + std::string(20480, 'z')),
                  ClientEof(), ServerEof()},
                 {}});
    return f;
}

class SmtpWire : public ::testing::TestWithParam<Fixture> {};

TEST_P(SmtpWire, Dialogue) { wire::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixtures, SmtpWire, ::testing::ValuesIn(SmtpFixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) {
                             return std::string(i.param.name) + "_" + std::to_string(i.index);
                         });

}  // namespace
