// The keyword part of the threat report, apart from the monitor so that it
// can be driven with any matcher and record.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include "filter/MatchStrings.h"
#include "scan/MailScanInfo.h"

// One ReportKeywordHit per keyword with hits, in the matcher's order, then
// ReportKeywordSummary. Nothing without a policy service or a matcher.
void ReportKeywordHits(qldk::qlcom::IPolicyService* policy, qldk::qlcom::IFwKeyWordRule* rule,
                       const match_strings_ex::CMatchStringsBase* matcher, IMailScanInfo* record);
