// A service running in this process for tests of its link: a fixed clock, no account
// login or update check, and an empty configuration saved with its cache folder, so it
// starts configured. Header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/GlobalConfig.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/support/PeerProcess.h"

inline std::unique_ptr<KDService> StartInProcessService(const std::string& cacheFolder) {
  KDService::Options options;
  options.port = FreeLoopbackPort();
  auto service = std::make_unique<KDService>(
      options, [] { return int64_t(1710460800); },
      [](KestrelDiskManager& manager) {
        manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
        manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
      });
  auto config = std::make_unique<GlobalConfig>();
  config->cacheDirectory.Set(cacheFolder.c_str());
  KestrelDiskManager writer(&service->Events(), nullptr);
  writer.SetConfig(std::move(config));
  writer.SaveConfig(false);
  writer.Shutdown();
  service->Tick();
  return service;
}

// "Hello" from this process's caller, over the transport the process uses now.
inline void SayHello() {
  KXRMethodCall hello("Hello");
  hello.AddParam("name", KDServiceProxy::kProductName);
  hello.AddParam("major", KDServiceProxy::kMajorVersion);
  hello.AddParam("minor", KDServiceProxy::kMinorVersion);
  hello.EndParams();
  KXRMethodResponse response;
  KXRTransport::GetTransport()->Send(hello, response, 20);
}
