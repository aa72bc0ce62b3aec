// The module's exported entry points: the filter, the extension and the COM server.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/isapi.h"
#include "runtime/OVException.h"
#include "runtime/Trace.h"
#include "server/access/RequestDispatch.h"
#include "server/access/ServerHost.h"
#include "server/access/ServerTargets.h"
#include "server/engine/EventStateEngine.h"

// Adapts the web server's C entry points and the COM ones to the server's own classes.
// HttpExtensionProc copies the control block's fields into an ExtensionRequest, answerRequest
// turns it into an ExtensionAnswer, and sendAnswer writes that back through the same block. The
// server host starts in GetFilterVersion and stops in TerminateFilter; the extension's own version
// and terminate calls neither start nor stop it. On the COM side, DllGetClassObject hands out one
// static class object, and DllCanUnloadNow weighs the live engines and the lock count. Entry
// points that run server code catch exceptions themselves, since none may cross into the C caller.
#define VESSIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kUnknownException = "Caught unknown exception somewhere in Vessik!";

// A throw inside a request is answered 500: the web server never sees an exception.
ExtensionAnswer answerRequest(const ExtensionRequest& request) {
  try {
    // The targets are fetched inside the try, so a throw while they are being obtained is also
    // answered 500.
    return dispatchRequest(request, ServerTargets::instance());
  } catch (const OVException& e) {
    traceLogException("HttpExtensionProc", e, 3);
  } catch (const std::exception& e) {
    traceLogException("HttpExtensionProc", e, 3);
  } catch (...) {
    traceLog(kUnknownException, 3);
  }
  // The three handlers only trace and then fall through to here. The client gets a fixed text, and
  // the exception's own message stays in the trace.
  ExtensionAnswer failed;
  failed.status = 500;
  failed.contentType = HVNString("text/plain");
  failed.body = HVNString("Error: the server failed while answering this request\n");
  return failed;
}

// Sends the header first and the body second, both synchronously, so the local strings that info
// points to outlive the calls that use them.
void sendAnswer(EXTENSION_CONTROL_BLOCK* ecb, const ExtensionAnswer& answer) {
  const HVNString header = headerText(answer);
  const char* status = statusLine(answer.status);
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = status;
  info.pszHeader = header.c_str();
  info.cchStatus = static_cast<DWORD>(std::char_traits<char>::length(status));
  info.cchHeader = header.length();
  info.fKeepConn = TRUE;
  // Without a header the body would be meaningless to the client, so a refused header ends the
  // answer here.
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                  nullptr)) {
    return;
  }
  if (answer.body.length() == 0) return;
  // WriteClient takes the count by pointer and may write back how much it sent, hence a local
  // variable of its own.
  DWORD bytes = answer.body.length();
  ecb->WriteClient(ecb->ConnID, answer.body.c_str(), &bytes, HSE_IO_SYNC);  // failure ignored
}

// Raised and lowered by LockServer on whatever thread calls it, and read by DllCanUnloadNow;
// atomic because no lock covers it.
std::atomic<int32_t> gServerLocks{0};

// The class object of the event state engine: one for the module's life, never deleted. Objects it
// makes are not aggregated: the engine answers for its own interfaces only.
class EventStateEngineClass final : public IClassFactory {
 public:
  // Expects a non-null out and writes it only on a match; DllGetClassObject checks and nulls the
  // pointer beforehand. No reference is counted, as the object is static.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!sameGuid(iid, IID_IUnknown) && !sameGuid(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed answers instead of a count: a caller's Release can never bring this static object to
  // zero.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(CountedInterface* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    EventStateEngine* engine = EventStateEngine::create();
    const HRESULT result = engine->QueryInterface(iid, out);
    // Drops the creator's reference. After a successful query the caller's own reference keeps the
    // engine alive; after a failed one this release is the last, so an unsupported interface
    // leaves no engine behind.
    engine->Release();
    return result;
  }
  HRESULT LockServer(BOOL lock) override {
    // Calls must come in pairs: two locks and one unlock leave 1, which still keeps the module
    // loaded.
    gServerLocks += lock ? 1 : -1;
    return S_OK;
  }
};

EventStateEngineClass gClassObject;

}  // namespace

VESSIK_EXPORT BOOL DllMain(void*, DWORD, void*) {
  // Nothing to prepare: the one class object is a plain static object.
  return TRUE;
}

VESSIK_EXPORT HRESULT DllCanUnloadNow() {
  // Both conditions must hold: with no live engine but one server lock the answer is S_FALSE. The
  // class object itself is not counted.
  return EventStateEngine::liveObjects() == 0 && gServerLocks.load() == 0 ? S_OK : S_FALSE;
}

VESSIK_EXPORT HRESULT DllGetClassObject(const GUID* classId, const GUID* interfaceId,
                                        void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // A null class id is treated like an unknown class, whereas a null interface id below is a
  // pointer error. In both cases the caller's object pointer has already been nulled.
  if (classId == nullptr || !sameGuid(*classId, CLSID_EventStateEngine)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  if (interfaceId == nullptr) return E_POINTER;
  return gClassObject.QueryInterface(*interfaceId, object);
}

VESSIK_EXPORT HRESULT DllRegisterServer() {
  return S_OK;  // there is no COM registry to write to
}

VESSIK_EXPORT HRESULT DllUnregisterServer() { return S_OK; }

VESSIK_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = ServerHost::kVersion;
  // The size bound cuts an overlong description and still ends it with a NUL; the "%s" keeps
  // percent signs in it from being read as formats.
  std::snprintf(version->lpszExtensionDesc, sizeof(version->lpszExtensionDesc), "%s",
                ServerHost::kDescription);
  return TRUE;
}

VESSIK_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  // This outer try covers what answerRequest cannot: building the request and sending the answer.
  // No second answer is attempted here, since part of the first may already be out.
  try {
    ExtensionRequest request;
    request.path = HVNString(ecb->lpszPathInfo);
    request.query = HVNString(ecb->lpszQueryString);
    request.totalBytes = ecb->cbTotalBytes;
    request.availableBytes = ecb->cbAvailable;
    // Borrowed from the control block, not copied: it holds the first cbAvailable bytes of the
    // body, while cbTotalBytes is the whole length. The request must not outlive this call.
    request.data = ecb->lpbData;
    sendAnswer(ecb, answerRequest(request));
  } catch (...) {
    traceLog(kUnknownException, 3);
  }
  return HSE_STATUS_SUCCESS;
}

VESSIK_EXPORT BOOL TerminateExtension(DWORD) { return TRUE; }

VESSIK_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  try {
    // A failed start is traced, and the function still returns TRUE to the web server.
    ServerHost::startUp(version);
  } catch (const OVException& e) {
    traceLogException("GetFilterVersion", e, 3);
  } catch (const std::exception& e) {
    traceLogException("GetFilterVersion", e, 3);
  } catch (...) {
    traceLog(kUnknownException, 3);
  }
  return TRUE;
}

VESSIK_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT*, DWORD, void*) {
  // Passes each notification on untouched; the filter serves for its start and stop calls.
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

VESSIK_EXPORT BOOL TerminateFilter(DWORD) {
  try {
    ServerHost::shutDown();
  } catch (const OVException& e) {
    traceLogException("TerminateFilter", e, 3);
  } catch (const std::exception& e) {
    traceLogException("TerminateFilter", e, 3);
  } catch (...) {
    traceLog(kUnknownException, 3);
  }
  return TRUE;
}
