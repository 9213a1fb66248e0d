// Sessions in a process out of handles: each socket or file a session needs,
// refused at the step that makes it. The client always gets the protocol's
// temporary error at once, nothing it could not keep is acknowledged or sent
// on, and once the resource is there again the session (or the next one) is
// served whole.
#include <gtest/gtest.h>

#include "WireHarness.h"
#include "session/SessionResources.h"

using namespace wire;

namespace {

const std::string kPop3NoResources =
    "-ERR [SYS/TEMP] The mail proxy is out of system resources; try again later\r\n";
const std::string kSmtpNoResources = "421 The mail proxy is out of system resources; try again later\r\n";
const std::string kNotStored = "-ERR [SYS/TEMP] The message cannot be checked now; it stays on the server\r\n";
const std::string kLocalError = "451 Requested action aborted: local error in processing\r\n";
const std::string k354 = "354 Send from Quillon mail proxy\r\n";
const std::string kPopMail = "Subject: one\r\n\r\nbody\r\n..dot\r\n.\r\n";
const std::string kSmtpMail = "Subject: hi\r\n\r\nhello\r\n.\r\n";
const std::string kRewritten = "Subject: [checked]\r\n\r\nx\r\n.\r\n";

std::vector<Step> With(std::vector<Step> head, const std::vector<Step>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<Step> Pop3Opening() {
    return {ServerSend("+OK ready\r\n"), ClientExpect("+OK ready\r\n"), ClientSend("USER a\r\n"),
            ServerExpect("USER a\r\n"), ServerSend("+OK\r\n"), ClientExpect("+OK\r\n")};
}

std::vector<Step> Pop3Retr(const std::string& reply) {
    return {ClientSend("RETR 1\r\n"), ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kPopMail), ClientExpect(reply)};
}

std::vector<Step> Pop3Quit() {
    return {ClientSend("QUIT\r\n"), ServerExpect("QUIT\r\n"), ServerSend("+OK bye\r\n"), ClientExpect("+OK bye\r\n"),
            ServerClose(), ClientEof()};
}

// One transaction up to the proxy's 354 (after a greeting when first).
std::vector<Step> SmtpToData(bool first) {
    std::vector<Step> s;
    if (first)
        s = {ServerSend("220 mx\r\n"), ClientExpect("220 mx\r\n")};
    else
        s = {ClientSend("RSET\r\n"), ServerExpect("RSET\r\n"), ServerSend("250 reset\r\n"), ClientExpect("250 reset\r\n")};
    return With(s, {ClientSend("MAIL FROM:<a@x>\r\n"), ServerExpect("MAIL FROM:<a@x>\r\n"), ServerSend("250 ok\r\n"),
                    ClientExpect("250 ok\r\n"), ClientSend("RCPT TO:<b@y>\r\n"), ServerExpect("RCPT TO:<b@y>\r\n"),
                    ServerSend("250 ok\r\n"), ClientExpect("250 ok\r\n"), ClientSend("DATA\r\n"), ClientExpect(k354)});
}

// The mail is refused to the client, and the server hears nothing of it.
std::vector<Step> SmtpRefused() { return {ClientSend(kSmtpMail), ClientExpect(kLocalError), ServerSilent()}; }

std::vector<Step> SmtpDelivered(const std::string& sent) {
    return {ClientSend(kSmtpMail),         ServerExpect("DATA\r\n"),  ServerSend("354 go\r\n"), ServerExpect(sent),
            ServerSend("250 queued\r\n"), ClientExpect("250 queued\r\n"), ClientSend("QUIT\r\n"), ServerExpect("QUIT\r\n"),
            ServerSend("221 bye\r\n"),    ClientExpect("221 bye\r\n"), ServerClose(),            ClientEof()};
}

std::vector<Fixture> ResourceFixtures() {
    std::vector<Fixture> f;
    // No socket for the server: the session never starts, and its client
    // hears so in place of a greeting.
    {
        Fixture pop3{"pop3_no_server_socket", Proto::POP3, MAIL_VERDICT_DELIVER, {ClientExpect(kPop3NoResources), ClientEof()}, {}};
        pop3.refuse = RESOURCE_SERVER_SOCKET;
        f.push_back(pop3);
        Fixture smtp{"smtp_no_server_socket", Proto::SMTP, MAIL_VERDICT_DELIVER, {ClientExpect(kSmtpNoResources), ClientEof()}, {}};
        smtp.refuse = RESOURCE_SERVER_SOCKET;
        f.push_back(smtp);
    }
    // The server is connected, but the client's socket cannot be taken on.
    {
        Fixture pop3{"pop3_no_room_for_the_client_socket", Proto::POP3, MAIL_VERDICT_DELIVER,
                     {ClientExpect(kPop3NoResources), ClientEof(), ServerEof()}, {}};
        pop3.refuse = RESOURCE_CLIENT_SOCKET;
        f.push_back(pop3);
        Fixture smtp{"smtp_no_room_for_the_client_socket", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     {ClientExpect(kSmtpNoResources), ClientEof(), ServerEof()}, {}};
        smtp.refuse = RESOURCE_CLIENT_SOCKET;
        f.push_back(smtp);
    }
    // No file to capture the mail into: POP3 answers the RETR with -ERR in
    // place of the server's +OK (the message stays on the server), SMTP the
    // end of data with 451; the same session then goes through.
    f.push_back({"pop3_no_capture_file", Proto::POP3, MAIL_VERDICT_DELIVER,
                 With(With(With(Pop3Opening(), {Refuse(RESOURCE_CAPTURE_FILE)}),
                           With(Pop3Retr(kNotStored), {Refuse(0)})),
                      With(Pop3Retr("+OK\r\n" + kPopMail), Pop3Quit())),
                 {kPopMail}});
    f.push_back({"smtp_no_capture_file", Proto::SMTP, MAIL_VERDICT_DELIVER,
                 With(With(With(SmtpToData(true), {Refuse(RESOURCE_CAPTURE_FILE)}), With(SmtpRefused(), {Refuse(0)})),
                      With(SmtpToData(false), SmtpDelivered(kSmtpMail))),
                 {kSmtpMail}});
    // The checked (rewritten) mail's file cannot be opened again to send it:
    // the same answers, before anything of the mail is announced or sent.
    {
        Fixture pop3{"pop3_no_delivery_file", Proto::POP3, MAIL_VERDICT_DELIVER,
                     With(With(With(Pop3Opening(), {Refuse(RESOURCE_DELIVERY_FILE)}),
                               With(Pop3Retr(kNotStored), {Refuse(0)})),
                          With(Pop3Retr("+OK\r\n" + kRewritten), Pop3Quit())),
                     {kPopMail, kPopMail},
                     kRewritten};
        f.push_back(pop3);
        // The check outlasted a tick, and the +OK went out meanwhile: the
        // client is cut off rather than given a message it never got whole.
        Fixture late{"pop3_no_delivery_file_after_the_status_went", Proto::POP3, kAnswerInSteps,
                     With(Pop3Opening(), {Refuse(RESOURCE_DELIVERY_FILE), ClientSend("RETR 1\r\n"),
                                          ServerExpect("RETR 1\r\n"), ServerSend("+OK\r\n" + kPopMail), Captured(1),
                                          Ticks(1), ClientExpect("+OK\r\n"), Answer(MAIL_VERDICT_DELIVER), ClientEof(), ServerEof()}),
                     {kPopMail},
                     kRewritten};
        f.push_back(late);
        Fixture smtp{"smtp_no_delivery_file", Proto::SMTP, MAIL_VERDICT_DELIVER,
                     With(With(With(SmtpToData(true), {Refuse(RESOURCE_DELIVERY_FILE)}),
                               With(SmtpRefused(), {Refuse(0)})),
                          With(SmtpToData(false), SmtpDelivered(kRewritten))),
                     {kSmtpMail, kSmtpMail},
                     kRewritten};
        f.push_back(smtp);
    }
    return f;
}

class ResourceWire : public ::testing::TestWithParam<Fixture> {};

TEST_P(ResourceWire, Dialogue) { wire::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fixtures, ResourceWire, ::testing::ValuesIn(ResourceFixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });

}  // namespace
