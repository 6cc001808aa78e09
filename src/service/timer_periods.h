#pragma once
// Periods of the service's timer thread and of the address mail's clock.
//
// The shipped daemon takes them from timer_periods.cpp. The test suite links
// a second daemon with a shorter set of its own, so that the scenarios driven
// by the real timer loop (the backup check, the address mail) run in seconds;
// that daemon is built only with the tests and never installed.
#include <cstdint>

struct KZ_TimerPeriods {
  unsigned wait_ms;     // one sleep of the timer thread
  unsigned map_ms;      // mapped-file maintenance
  unsigned mail_ms;     // log flush and address-mail decision
  unsigned backup_ms;   // backup check and firewall sweep
  int64_t mail_check_gap_s;          // no mail decision within this of the last attempt
  int64_t mail_retry_not_prepared_s;
  int64_t mail_retry_failed_s;
};

// The periods this executable was linked with.
const KZ_TimerPeriods& TimerPeriods();
