// The web server extension interface: version records, request control block, header record.
#pragma once

#include <cstdint>

// These are our own records with the shape the server module was written against. vessikd fills
// and calls them; the module's entry points take them. Both sides are built from this header, so
// the layout only has to agree with itself.

using DWORD = uint32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using HCONN = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
inline constexpr DWORD SF_MAX_FILTER_DESC_LEN = 257;

inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_ERROR = 4;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;
inline constexpr DWORD HSE_IO_SYNC = 1;
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 1;
inline constexpr DWORD SF_TERM_MUST_UNLOAD = 1;
inline constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
  // Linux additions, filled by the host before the call. The module keeps its own copies of the
  // trace and registry stand-ins (its symbols are hidden), so the host's settings travel here.
  // Null or empty leaves the module's default (working directory; HALVERN_SERVER_CONFIG).
  const char* traceDirectory;
  const char* serverConfigPath;
  // The SMTP relay as HOST:PORT; null or empty: 127.0.0.1:25.
  const char* smtpRelay;
};

// Opaque: the module asks for no filter notifications.
struct HTTP_FILTER_CONTEXT;

struct HSE_SEND_HEADER_EX_INFO {
  const char* pszStatus;  // "200 OK", "404", ...
  const char* pszHeader;  // "Name: value\r\n" lines ending in an empty line
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
};

// One request. Valid, with everything it points to, until HttpExtensionProc returns.
struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  const char* lpszMethod;
  const char* lpszQueryString;  // raw, without the "?"
  const char* lpszPathInfo;     // decoded path
  const char* lpszContentType;
  DWORD cbTotalBytes;  // the whole body's length
  DWORD cbAvailable;   // bytes in lpbData: the read-ahead, at most the host's limit
  const unsigned char* lpbData;
  BOOL(*ServerSupportFunction)
  (HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* dataType);
  BOOL (*WriteClient)(HCONN conn, const void* buffer, DWORD* bytes, DWORD flags);
};

// The entry points as the host looks them up.
using PFN_GetFilterVersion = BOOL (*)(HTTP_FILTER_VERSION*);
using PFN_TerminateFilter = BOOL (*)(DWORD);
using PFN_GetExtensionVersion = BOOL (*)(HSE_VERSION_INFO*);
using PFN_HttpExtensionProc = DWORD (*)(EXTENSION_CONTROL_BLOCK*);
using PFN_TerminateExtension = BOOL (*)(DWORD);
