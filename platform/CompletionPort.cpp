// CompletionPort: the poller thread and the port's entry points.
#include "platform/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/IoHandle.h"
#include "platform/PortCore.h"
#include "platform/SocketErrors.h"

namespace platform {

namespace {

// Socket readiness goes in and completions come out: one poller thread waits on epoll and hands
// each event to the handle it names, which finishes its waiting operations and queues their
// completions for get(). The core is shared by the port, the poller and the sockets, so it can
// outlive the port. A successful create() must come before post() or get(), which use the core
// unchecked.
constexpr int kMaxEvents = 256;
constexpr std::chrono::milliseconds kStarvedRetry{kDescriptorShortageRetryMs};

}  // namespace

CompletionPort::~CompletionPort() {
  if (core_ == nullptr) return;
  // Set before the wake-up write, because the poller tests the flag only after epoll_wait returns
  // and otherwise could go back to an endless wait.
  core_->ending.store(true);
  uint64_t one = 1;
  ssize_t ignored = ::write(core_->wakeFd, &one, sizeof one);
  (void)ignored;
  poller_.join();
}

bool CompletionPort::create() {
  if (core_ != nullptr) return false;
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return false;
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    ::close(epollFd);
    return false;
  }
  auto core = std::make_shared<PortCore>(epollFd, wakeFd);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = PortCore::kWakeId;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) return false;
  try {
    poller_ = std::thread(&CompletionPort::runPoller, core);
  } catch (const std::system_error&) {
    return false;
  }
  // Set only once the poller runs, so a failed create() leaves the port uncreated and the
  // destructor has no thread to join.
  core_ = std::move(core);
  return true;
}

void CompletionPort::post(void* key, uint32_t bytes) {
  core_->queue.post(Completion{key, nullptr, bytes, 0});
}

bool CompletionPort::get(Completion& completion, uint32_t timeoutMs) {
  return core_->queue.get(completion, timeoutMs);
}

void CompletionPort::cancelAll() {
  if (core_ == nullptr) return;
  for (const std::shared_ptr<IoHandle>& handle : core_->handles.close()) handle->refuse();
}

void CompletionPort::runPoller(std::shared_ptr<PortCore> core) {
  using Clock = std::chrono::steady_clock;
  epoll_event events[kMaxEvents];
  // Accepts short of descriptors, oldest first; all wait the same time, so the front is due first.
  std::deque<std::pair<Clock::time_point, uint64_t>> starved;
  while (!core->ending.load()) {
    int timeoutMs = -1;
    if (!starved.empty()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(starved.front().first - Clock::now());
      // A front overdue by 5 ms gives -5, and epoll_wait would take a negative timeout as no
      // limit. Rounding up turns 0.4 ms into 1, so the loop does not spin until the retry is due.
      timeoutMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int ready = ::epoll_wait(core->epollFd, events, kMaxEvents, timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == PortCore::kWakeId) continue;  // only ever set to end the loop
      // A handle that died since epoll reported it is gone from the table: nothing is done.
      std::shared_ptr<IoHandle> handle = core->handles.find(id);
      // True means an accept found no free descriptor. The handle then stops asking epoll for
      // reads, so this timed retry is what resumes it.
      if (handle != nullptr && handle->onEvents(events[i].events)) {
        starved.emplace_back(Clock::now() + kStarvedRetry, id);
      }
    }
    while (!starved.empty() && starved.front().first <= Clock::now()) {
      uint64_t id = starved.front().second;
      starved.pop_front();
      std::shared_ptr<IoHandle> handle = core->handles.find(id);
      if (handle != nullptr && handle->onEvents(EPOLLIN)) {
        starved.emplace_back(Clock::now() + kStarvedRetry, id);
      }
    }
  }
}

}  // namespace platform
