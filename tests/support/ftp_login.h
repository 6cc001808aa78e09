// Control connections to an in-process server for command tests: one that
// has read the greeting, and what the 331 reply to USER announces.
#ifndef ZORVA_TESTS_SUPPORT_FTP_LOGIN_H
#define ZORVA_TESTS_SUPPORT_FTP_LOGIN_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "support/ftp_test_client.h"

// A connection that gets no greeting is tried again: the worker pool may
// still be growing. A refused connection means no server is listening, and
// ends the attempt at once instead of waiting out every read.
// The greeting line goes to *banner when it is given.
inline std::unique_ptr<FtpTestClient> GreetedClient(int port, bool ipv6 = false,
                                                    const char* source = nullptr,
                                                    std::string* banner = nullptr) {
  auto client = std::make_unique<FtpTestClient>();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) SleepMs(20);
    if (!client->Connect(port, ipv6, source)) {
      ADD_FAILURE() << "no server on port " << port;
      return client;
    }
    std::string line = client->ReadLine(1000);
    if (!line.empty()) {
      if (banner != nullptr) *banner = line;
      return client;
    }
  }
  ADD_FAILURE() << "no greeting on port " << port;
  return client;
}

// What the 331 reply to USER announces after its '|': the session id, the
// slot and the key (the fields between are not needed here).
struct UserGreeting {
  unsigned id = 0;
  int slot = -1;
  unsigned long long key = 0;
};

inline UserGreeting SendUser(FtpTestClient& c, const std::string& name) {
  std::string reply = c.Command("USER " + name);
  UserGreeting g;
  unsigned zero = 0;
  size_t bar = reply.find('|');
  EXPECT_NE(bar, std::string::npos) << reply;
  if (bar != std::string::npos) {
    EXPECT_EQ(sscanf(reply.c_str() + bar + 1, "%x %x %x %*x %*d %*d %*d %*d %llx", &g.id,
                     &g.slot, &zero, &g.key),
              4)
        << reply;
  }
  return g;
}

#endif
