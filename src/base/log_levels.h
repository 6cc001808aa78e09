// The values of Log_level (0..5), each the level from which a kind of line is
// written: a line "at kLogDetail" appears when Log_level is kLogDetail or
// higher. Debug_mode raises Log_level to kLogAll.
#ifndef ZORVA_BASE_LOG_LEVELS_H
#define ZORVA_BASE_LOG_LEVELS_H

// Nothing is logged (and the web log is not even opened).
constexpr int kLogOff = 0;
// Warnings, failures, logins and the end of every session.
constexpr int kLogBasic = 1;
// Thread starts and ends, commands that change files.
constexpr int kLogDetail = 2;
// Every request head and reply of the web server.
constexpr int kLogExtra = 3;
// Every command and task of a session or worker.
constexpr int kLogVerbose = 4;
// Everything, with the bytes of requests.
constexpr int kLogAll = 5;

#endif
