// MailTransport: the relay setting and one SMTP conversation through libcurl.
#include "platform/MailTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// Keeps the process-wide relay setting and sends mails over SMTP with libcurl. A transport built
// without a relay copies the setting at that moment, so a later change reaches only transports
// made afterwards. send() composes the mail first, so a refused field ends it before any
// connection; deliver() then checks the relay, makes sure the library has started and runs one
// conversation on a fresh handle, which pulls the message text through readUpload().
std::mutex gRelayMutex;
std::string gRelay = "127.0.0.1:25";  // guarded by gRelayMutex

// libcurl's global set-up is not safe to run on two threads at once; the first transport runs it.
bool curlReady() {
  // The static's initialization runs once even when threads race for it. A failure is remembered
  // as well: later calls don't try again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Refers to the composed text without copying it, so that text must outlive the transfer.
struct Upload {
  const std::string& text;
  size_t offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  // Once everything is handed over this is 0, which tells libcurl that the message is complete.
  const size_t n = std::min(size * count, upload->text.size() - upload->offset);
  std::memcpy(buffer, upload->text.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void setDefaultMailRelay(const std::string& relay) {
  std::lock_guard<std::mutex> guard(gRelayMutex);
  gRelay = relay;
}

std::string defaultMailRelay() {
  std::lock_guard<std::mutex> guard(gRelayMutex);
  return gRelay;
}

MailTransport::MailTransport(std::string relay) : relay_(std::move(relay)) {}

bool MailTransport::send(const MailContent& mail, std::string& error) {
  ComposedMail composed;
  if (!composeMail(mail, std::time(nullptr), composed, error)) return false;
  return deliver(composed, error);
}

bool MailTransport::deliver(const ComposedMail& composed, std::string& error) {
  // setDefaultMailRelay() stores any text unchecked, so the check stands here, before the text
  // becomes part of a URL.
  if (!isMailRelay(relay_)) {
    error = "The mail relay \"" + relay_ + "\" is not HOST:PORT";
    return false;
  }
  if (!curlReady()) {
    error = "The mail library could not start";
    return false;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (curl == nullptr) {
    error = "The mail library could not start";
    return false;
  }
  curl_slist* rawList = nullptr;
  for (const std::string& recipient : composed.recipients) {
    // On failure the old list is still intact and still owned here, hence the separate pointer:
    // assigning straight to rawList would lose it.
    curl_slist* grown = curl_slist_append(rawList, recipient.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(rawList);
      error = "Out of memory";
      return false;
    }
    rawList = grown;
  }
  std::unique_ptr<curl_slist, ListDeleter> recipients(rawList);
  Upload upload{composed.text};
  // Starts empty so that the end of the function can tell whether libcurl wrote a message of its
  // own.
  char curlError[CURL_ERROR_SIZE] = "";
  const std::string url = "smtp://" + relay_;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several sending
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kSendTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, composed.envelopeFrom.c_str());
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_OK) return true;
  error = curlError[0] != '\0' ? curlError : curl_easy_strerror(result);
  return false;
}

}  // namespace platform
