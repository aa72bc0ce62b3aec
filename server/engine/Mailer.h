// Mailer: the process-wide reactor that sends mail templates to users' addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/MailTransport.h"
#include "runtime/HVNString.h"
#include "runtime/LogRateLimit.h"
#include "runtime/Reactor.h"

class IntStatistic;
class MailMessage;
class MgmtNode;

// Made at start-up (getInstance, then start) and deleted at shut-down (stop, then release), while
// the management reactor runs: its node "Mailer" hangs under the management root. Mails are sent
// on the mailer's thread, one at a time, in the order of the send calls, through the host's SMTP
// relay. At most kQueueCap mails wait; past that a mail is dropped and counted as an error, so a
// flood of answers can exhaust neither memory nor the relay.
class Mailer : public Reactor {
 public:
  static constexpr int32_t kQueueCap = 1000;
  // One trace line per this period about dropped mails, with the count of the others.
  static constexpr int64_t kDropLinePeriodMs = 10000;

  // The singleton, made on first use with a transport to the default relay. Not locked: the first
  // call is made during start-up, before other threads use it.
  static Mailer* getInstance();
  // The singleton or null; does not make one. Any thread.
  static Mailer* peekInstance();
  // Deletes the singleton (stopping its thread if it still runs) and clears it.
  static void release();

  // Any thread: queues the mail for the address and returns at once. The task holds a
  // reference on mail.
  void send(MailMessage* mail, const HVNString& address);

  int32_t getSent() const { return sent_.load(); }
  int32_t getQueued() const { return queued_.load(); }
  int32_t getQueueLength() const { return queueLength_.load(); }
  int32_t getErrors() const { return errors_.load(); }

 private:
  class SendMessageTask;

  Mailer();
  ~Mailer() override;

  // Mailer's thread: sends one mail and counts the outcome.
  void doSend(MailMessage* mail, const HVNString& address);
  // The counter changed by delta, and its statistic set to the new value.
  void count(std::atomic<int32_t>& counter, IntStatistic* stat, int32_t delta);
  // One more mail waiting, unless kQueueCap wait already.
  bool enterQueue();

  static std::atomic<Mailer*> instance_;

  platform::MailTransport transport_;
  MgmtNode* node_;
  IntStatistic* sentStat_;
  IntStatistic* queuedStat_;
  IntStatistic* queueLengthStat_;
  IntStatistic* errorStat_;
  std::atomic<int32_t> sent_{0};
  std::atomic<int32_t> queued_{0};
  std::atomic<int32_t> queueLength_{0};
  std::atomic<int32_t> errors_{0};
  // Each change and the set of its statistic in one step, so a statistic never ends on a value
  // older than its counter's.
  std::mutex countMutex_;
  LogRateLimit dropLines_{1, kDropLinePeriodMs};
};
