// The timer periods of the test suite's quick daemon: every period of the
// shipped daemon divided by kQuickDivisor (20: the backup check every 5 s,
// the mail decision every 3 s), while the timer loop stays the real one. The
// divisor comes from the build, which tells the tests the same number.
#include "mail/address_mail.h"
#include "service/server.h"
#include "service/timer_periods.h"

namespace {
constexpr unsigned kQuickDivisor = ZORVA_QUICK_TIMER_DIVISOR;
constexpr KZ_TimerPeriods kQuickPeriods = {
    KZ_ZFtpSvr::kTimerWaitMs / kQuickDivisor,  KZ_ZFtpSvr::kMapTickMs / kQuickDivisor,
    KZ_ZFtpSvr::kMailTickMs / kQuickDivisor,   KZ_ZFtpSvr::kBackupTickMs / kQuickDivisor,
    kMailCheckGap / kQuickDivisor,             kMailRetryNotPrepared / kQuickDivisor,
    kMailRetryFailed / kQuickDivisor};
}  // namespace

const KZ_TimerPeriods& TimerPeriods() { return kQuickPeriods; }
