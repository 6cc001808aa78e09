/*
 * Hands out the timer and address-mail periods that the shipped daemon is linked with.
 */
#include "service/timer_periods.h"

#include "mail/address_mail.h"
#include "service/server.h"

namespace {
constexpr KZ_TimerPeriods kShippedPeriods = {
    KZ_ZFtpSvr::kTimerWaitMs, KZ_ZFtpSvr::kMapTickMs,    KZ_ZFtpSvr::kMailTickMs,
    KZ_ZFtpSvr::kBackupTickMs, kMailCheckGap,            kMailRetryNotPrepared,
    kMailRetryFailed};
}  // namespace

const KZ_TimerPeriods& TimerPeriods() { return kShippedPeriods; }
