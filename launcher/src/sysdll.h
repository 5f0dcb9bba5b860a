// WinHTTP and CNG, bound at run time from the system folder. Linking them as imports would let
// the loader take a winhttp.dll or bcrypt.dll planted beside vun.exe (a downloads folder).
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

namespace vun {

struct WinHttpApi {
  decltype(&WinHttpCrackUrl) crackUrl = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpConnect) connect = nullptr;
  decltype(&WinHttpOpenRequest) openRequest = nullptr;
  decltype(&WinHttpSetOption) setOption = nullptr;
  decltype(&WinHttpSetTimeouts) setTimeouts = nullptr;
  decltype(&WinHttpSendRequest) sendRequest = nullptr;
  decltype(&WinHttpReceiveResponse) receiveResponse = nullptr;
  decltype(&WinHttpQueryHeaders) queryHeaders = nullptr;
  decltype(&WinHttpReadData) readData = nullptr;
  decltype(&WinHttpCloseHandle) closeHandle = nullptr;
  bool loaded = false;  // every entry point was found
};
// Loaded on first use and kept for the life of the process.
const WinHttpApi& winHttp();

struct BcryptApi {
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  bool loaded = false;
};
const BcryptApi& bcrypt();

}  // namespace vun
