// Finding a module before connecting, and the one fallback between USB and
// a link-sharing client, over a scripted USB bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../link/link_fixture.h"
#include "SimCommands.h"
#include "Module.h"
#include "SystemClass.h"
#include "aOpenFailure.h"

using namespace Tovanire::Jorvanite;

namespace {

// Builds the link-sharing config for a case: `enabled` turns the sharing client on, and `fallback`
// allows the one switch to the other transport.
aLanicConfig config(bool sharing, bool fallback) {
  aLanicConfig c;
  c.enabled = sharing;
  c.fallback = fallback;
  return c;
}

// Model 0 means any model. ByModel asks for model 0x11, which only the second module (serial 0x22)
// reports, so 0x22 is expected even though 0x11 enumerates first. AnyModel takes the first
// enumerated, 0x11.
TEST(DiscoverAndConnect, FirstModuleOfTheModelOrAny) {
  struct Case {
    const char* name;
    uint8_t model;
    uint32_t serial;  // 0: by model
    uint32_t expected;
  } cases[] = {
      {"ByModel", 0x11, 0, 0x00000022},
      {"AnyModel", 0, 0, 0x00000011},
      {"BySerialNumber", 0, 0x00000022, 0x00000022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jvsim::SimConfig first, second;
    first.serial = 0x11;
    second.serial = 0x22;
    second.model = 0x11;
    auto simA = jvsim::SimModule::overPipe(first);
    auto simB = jvsim::SimModule::overPipe(second);
    jvsim::SimCommands::install(*simA);
    jvsim::SimCommands::install(*simB);
    simA->start();
    simB->start();
    aUSBScriptDevice a = aUSBScriptDevice::Module("00000011");
    aUSBScriptDevice b = aUSBScriptDevice::Module("00000022");
    b.productId = 0x0111;
    aUSBScript script({a, b});
    {
      // Each bridge joins one script device, by its index in the script, to one simulator's pipe.
      // The inner scope ends the bridges and the module while both simulators are still alive.
      linktest::UsbBridge bridgeA(script, 0, simA->pipeTransport()->pipe());
      linktest::UsbBridge bridgeB(script, 1, simB->pipeTransport()->pipe());
      // Address 2 is only a starting value; the check below expects the module's own address, 4,
      // after connecting.
      Module module(2, c.model);
      ASSERT_EQ(module.setConfig(config(false, false)), aErrNone);
      // A nonzero serial connects to that exact module; otherwise discovery picks one by model.
      ASSERT_EQ(c.serial ? module.connect(LINK_USB, c.serial) : module.discoverAndConnect(LINK_USB, 0), aErrNone);
      EXPECT_EQ(module.getModuleAddress(), 4);  // adopted from the module
      SystemClass sys;
      sys.init(&module, 0);
      uint32_t serial = 0;
      EXPECT_EQ(sys.getSerialNumber(&serial), aErrNone);
      EXPECT_EQ(serial, c.expected);
      linkSpec spec;
      ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
      EXPECT_EQ(spec.type, LINK_USB);
      EXPECT_EQ(spec.serialNumber, c.expected);
    }
  }
}

TEST(DiscoverAndConnect, FallbackOnceFromUsb) {
  // A module that enumerates but never answers the handshake: the USB link
  // cannot be made, and with fallback the client transport is tried once
  // (it finds no sharing server). The record says why the USB attempt
  // failed, whatever the client search met.
  struct Case {
    const char* name;
    bool sharing;
    bool fallback;
    uint32_t serial;
    aErr expected;
    aOpenStep step;
  } cases[] = {
      {"FallbackAfterFailedLink", false, true, 0x33, aErrNotFound, aOpenStepSyncLink},
      {"NoFallbackAfterFailedLink", false, false, 0x33, aErrConnection, aOpenStepSyncLink},
      {"NoSuchModuleWithFallback", false, true, 0x44, aErrNotFound, aOpenStepFindModule},
      {"NoSuchModuleWithoutFallback", false, false, 0x44, aErrNotFound, aOpenStepFindModule},
      {"SharingServerUnavailable", true, false, 0x33, aErrConnection, aOpenStepSyncLink},
      {"SharingServerUnavailableFallback", true, true, 0x33, aErrNotFound, aOpenStepSyncLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script device has no bridge, so it enumerates with serial 0x33 but never answers. Serial
    // 0x44 is never found, giving aOpenStepFindModule.
    aUSBScript script({aUSBScriptDevice::Module("00000033")});
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(config(c.sharing, c.fallback)), aErrNone);
    // FallbackAfterFailedLink returns the client search's aErrNotFound, while the recorded step
    // stays aOpenStepSyncLink from the USB attempt.
    EXPECT_EQ(module.connect(LINK_USB, c.serial), c.expected);
    EXPECT_FALSE(module.isConnected());
    // A reference of 0 means the failed attempt kept no link.
    EXPECT_EQ(module.getLink()->getLinkRef(), 0u);
    aOpenFailure failure;
    ASSERT_TRUE(aOpenFailure_Last(&failure));
    EXPECT_EQ(failure.step, c.step);
    // Only a find-module failure is checked for its device list: one device seen, serial 0x33.
    if (c.step == aOpenStepFindModule) {
      EXPECT_EQ(failure.transport, LINK_USB);
      EXPECT_EQ(failure.serialNumber, c.serial);
      EXPECT_EQ(failure.devicesSeen, 1u);
      EXPECT_EQ(failure.seenSerialNumbers[0], 0x33u);
    }
  }
}

// This runs the fallback from the client side. No server is found, so USB is tried once; it finds
// 0x33, fails to sync, and returns aErrConnection.
TEST(DiscoverAndConnect, ClientFallsBackToUsbOnce) {
  aUSBScript script({aUSBScriptDevice::Module("00000033")});
  Module module(2, 0);
  ASSERT_EQ(module.setConfig(config(false, true)), aErrNone);
  // No sharing server is found; the USB module is, but its link never comes up.
  EXPECT_EQ(module.discoverAndConnect(LINK_ALANIC, 0x33), aErrConnection);
  EXPECT_EQ(module.getLink()->getLinkRef(), 0u);
  aOpenFailure failure;
  ASSERT_TRUE(aOpenFailure_Last(&failure));
  EXPECT_EQ(failure.step, aOpenStepSyncLink);
  // The same module is reconfigured without fallback. The failure record then reports the client
  // transport and aErrNotFound.
  ASSERT_EQ(module.setConfig(config(false, false)), aErrNone);
  EXPECT_EQ(module.discoverAndConnect(LINK_ALANIC, 0x33), aErrNotFound);
  ASSERT_TRUE(aOpenFailure_Last(&failure));
  EXPECT_EQ(failure.step, aOpenStepFindModule);
  EXPECT_EQ(failure.transport, LINK_ALANIC);
  EXPECT_EQ(failure.serialNumber, 0x33u);
}

}  // namespace
