// The table of intercepted mail ports, filled as the host fills it.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "interception/MailPortManager.h"

namespace {

struct Lookup {
    WORD port;
    bool found;
    DWORD mailType;  // when found
};

struct Case {
    const char* name;
    std::vector<std::vector<std::pair<DWORD, DWORD>>> lists;  // successive lists of {port, mail type}
    std::vector<Lookup> lookups;
};

TEST(MailPortManager, LookupsAfterSuccessiveLists) {
    const Case cases[] = {
        {"plain POP3 and SMTP", {{{110, 1}, {25, 0}}}, {{110, true, 1}, {25, true, 0}, {143, false, 0}}},
        {"the later element of a list wins", {{{110, 1}, {110, 0}}}, {{110, true, 0}}},
        {"a port above 65535 lands on its low 16 bits", {{{65536 + 110, 1}}}, {{110, true, 1}, {0, false, 0}}},
        {"an empty list changes nothing", {{{995, 1}}, {}}, {{995, true, 1}}},
        {"a port left out of a later list keeps its record", {{{110, 1}, {25, 0}}, {{25, 1}}},
         {{110, true, 1}, {25, true, 1}}},
        {"any mail type is stored as given", {{{2525, 7}}}, {{2525, true, 7}}},
        {"never added", {}, {{110, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMailPortManager table;
        for (const auto& list : c.lists)
            for (const auto& element : list) table.AddMailPort(element.first, element.second);
        for (const Lookup& l : c.lookups) {
            SCOPED_TRACE(l.port);
            DWORD type = 0xAAAA, reserved = 0xBBBB;
            EXPECT_EQ(table.FindMailPort(l.port, &type, &reserved), l.found ? 1 : 0);
            // A miss leaves the caller's outputs as they were.
            EXPECT_EQ(type, l.found ? l.mailType : 0xAAAAu);
            EXPECT_EQ(reserved, l.found ? 0u : 0xBBBBu);
        }
    }
}

}  // namespace
