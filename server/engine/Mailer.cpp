// Mailer: queueing mails, sending them through the relay, and their counters.
#include "server/engine/Mailer.h"

#include <string>

#include "runtime/Trace.h"
#include "server/cluster/Management.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/Statistic.h"
#include "server/engine/MailMessage.h"

namespace {

// Copies by length, so the result does not depend on a terminating NUL and stays valid without the
// original.
std::string text(const HVNString& value) { return std::string(value.c_str(), value.length()); }

// An address as it may appear in a log line: a refused one may hold line breaks.
std::string printable(const HVNString& address) {
  std::string out = text(address);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

// Owns itself: either execute or cancel ends with its deletion, so nothing may touch it after that
// call. The mailer is only borrowed and must outlive a run.
class Mailer::SendMessageTask : public Task {
 public:
  SendMessageTask(Mailer* mailer, MailMessage* mail, const HVNString& address)
      : mailer_(mailer), mail_(mail), address_(address) {
    // The task's own reference keeps the template alive while it waits, so the caller of send may
    // release its own at once.
    mail_->addRef();
  }
  ~SendMessageTask() override { mail_->release(); }
  void execute() override {
    mailer_->doSend(mail_, address_);
    delete this;
  }
  // The mailer stopped first: the mail is not sent, and no counter changes (the mailer may be
  // half destroyed when its reactor cancels what never ran).
  void cancel() override { delete this; }

 private:
  Mailer* mailer_;
  MailMessage* mail_;
  HVNString address_;
};

std::atomic<Mailer*> Mailer::instance_{nullptr};

Mailer* Mailer::getInstance() {
  Mailer* mailer = instance_.load(std::memory_order_acquire);
  if (mailer == nullptr) {
    mailer = new Mailer();
    instance_.store(mailer, std::memory_order_release);
  }
  return mailer;
}

// Unlike getInstance, never creates a mailer; returns null when there is none.
Mailer* Mailer::peekInstance() { return instance_.load(std::memory_order_acquire); }

// The pointer is cleared before the deletion, so getInstance and peekInstance no longer hand out
// the mailer being destroyed. Without an instance this does nothing.
void Mailer::release() {
  Mailer* mailer = instance_.exchange(nullptr, std::memory_order_acq_rel);
  delete mailer;
}

Mailer::Mailer()
    : node_(Management::instance()->rootNode()->createChild("Mailer", "mailer", "")),
      sentStat_(new IntStatistic("Messages Sent", 0, "Messages",
                                 "The number of mail messages delivered.", 0)),
      queuedStat_(new IntStatistic("Messages Queued", 0, "Messages",
                                   "The number of mail messages that have been requested.", 0)),
      queueLengthStat_(new IntStatistic("Queue Length", 0, "Messages",
                                        "The number of messages waiting to be sent.", 0)),
      errorStat_(new IntStatistic("Mail Errors", 0, "Messages",
                                  "The number of failed sends that have occurred.", 0)) {
  node_->addStatistic(sentStat_);
  node_->addStatistic(queuedStat_);
  node_->addStatistic(queueLengthStat_);
  node_->addStatistic(errorStat_);
}

Mailer::~Mailer() {
  // The thread goes first: a mail being sent still sets its statistics.
  stop();
  node_->removeStatistic(sentStat_);
  node_->removeStatistic(queuedStat_);
  node_->removeStatistic(queueLengthStat_);
  node_->removeStatistic(errorStat_);
  node_->destroy();
}

// fetch_add returns the old value, so delta is added again to get the new one. The lock joins the
// change and its publication: with two threads raising 4, the statistic could otherwise be set to
// 6 and then back to 5.
void Mailer::count(std::atomic<int32_t>& counter, IntStatistic* stat, int32_t delta) {
  std::lock_guard<std::mutex> guard(countMutex_);
  stat->set(counter.fetch_add(delta) + delta);
}

// The test and the increment share one lock, so concurrent senders cannot pass the cap together.
// The statistic is set directly because count() would take the same non-recursive mutex again.
bool Mailer::enterQueue() {
  std::lock_guard<std::mutex> guard(countMutex_);
  if (queueLength_.load() >= kQueueCap) return false;
  queueLengthStat_->set(++queueLength_);
  return true;
}

void Mailer::send(MailMessage* mail, const HVNString& address) {
  // Every request counts as queued, even one that is then dropped; a drop also raises the errors
  // but leaves the queue length alone.
  count(queued_, queuedStat_, 1);
  // Counted before it is queued, so that its send can never take the length below 0.
  if (!enterQueue()) {
    count(errors_, errorStat_, 1);
    traceLogLimited(
        dropLines_,
        "Mailer::send() - The mail queue is full: a mail to " + printable(address) + " was dropped",
        1);
    return;
  }
  queueTask(new SendMessageTask(this, mail, address));
}

// Each mail ends as either sent or an error, and leaves the queue length only after the attempt,
// so the length includes the mail being sent.
void Mailer::doSend(MailMessage* mail, const HVNString& address) {
  platform::MailContent content;
  content.to = text(address);
  content.from = text(mail->getFrom());
  content.cc = text(mail->getCc());
  content.bcc = text(mail->getBcc());
  content.replyTo = text(mail->getReplyTo());
  content.sender = text(mail->getSender());
  content.subject = text(mail->getSubject());
  content.htmlBody = text(mail->getHtmlBody());
  content.textBody = text(mail->getTextBody());
  std::string error;
  try {
    if (transport_.send(content, error)) {
      count(sent_, sentStat_, 1);
    } else {
      node_->log(0, "Error sending message to address %s.  %s.", printable(address).c_str(),
                 error.c_str());
      count(errors_, errorStat_, 1);
    }
  } catch (...) {
    count(errors_, errorStat_, 1);
  }
  count(queueLength_, queueLengthStat_, -1);
}
