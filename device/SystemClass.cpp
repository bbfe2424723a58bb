/*
 * SystemClass wraps the module's system entity. Each getter or setter forwards one option to the
 * base's 8-bit, 32-bit, byte-block or call requests, through the module and index that init binds.
 * Signed readings go through sSigned, which reads the unsigned 32-bit value and reinterprets it.
 * The input-power config block is exchanged as 32-bit words, but the base counts bytes, so the
 * block methods convert between the two.
 */
#include "SystemClass.h"

namespace Tovanire::Jorvanite {

namespace {

// Signed readings travel as their 32-bit two's-complement pattern.
aErr sSigned(EntityClass& entity, uint8_t option, int32_t* value) {
  // A null destination fails with aErrParam before any request reaches the module.
  if (!value)
    return aErrParam;
  uint32_t raw = 0;
  // The value is read as unsigned, since the base offers only the unsigned 32-bit getter, and its
  // bit pattern is kept.
  const aErr err = entity.getUEI32(option, &raw);
  // aErrStreamStale still carries the last streamed value, so it is written out too. Any other
  // error leaves *value untouched. For example, raw 0xFFFFFFF6 stores -10.
  if (err == aErrNone || err == aErrStreamStale)
    *value = static_cast<int32_t>(raw);
  return err;
}

}  // namespace

SystemClass::SystemClass() = default;
SystemClass::~SystemClass() = default;

void SystemClass::init(Module* module, uint8_t index) {
  // cmdSYSTEM fixes the entity class for every option this class uses. The index picks which
  // instance of it on the module.
  EntityClass::init(module, cmdSYSTEM, index);
}

aErr SystemClass::setLED(uint8_t state) {
  // Any nonzero state is sent as 1, so setLED(5) turns the LED on with the value 1.
  return setUEI8(sysOptLED, state ? 1 : 0);
}

aErr SystemClass::getModule(uint8_t* address) {
  return getUEI8(sysOptModule, address);
}
aErr SystemClass::getRouter(uint8_t* address) {
  return getUEI8(sysOptRouter, address);
}
aErr SystemClass::getHBInterval(uint8_t* interval) {
  return getUEI8(sysOptHBInterval, interval);
}
aErr SystemClass::getLED(uint8_t* state) {
  return getUEI8(sysOptLED, state);
}
aErr SystemClass::getBootSlot(uint8_t* slot) {
  return getUEI8(sysOptBootSlot, slot);
}
aErr SystemClass::getModel(uint8_t* model) {
  return getUEI8(sysOptModel, model);
}
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) {
  return getUEI8(sysOptModuleHardwareOffset, offset);
}
aErr SystemClass::getModuleBaseAddress(uint8_t* address) {
  return getUEI8(sysOptModuleBaseAddress, address);
}
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) {
  return getUEI8(sysOptModuleSoftwareOffset, offset);
}
aErr SystemClass::getRouterAddressSetting(uint8_t* setting) {
  return getUEI8(sysOptRouterAddressSetting, setting);
}
aErr SystemClass::getInputPowerSource(uint8_t* source) {
  return getUEI8(sysOptInputPowerSource, source);
}
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) {
  return getUEI8(sysOptInputPowerBehavior, behavior);
}
aErr SystemClass::getLinkInterface(uint8_t* linkInterface) {
  return getUEI8(sysOptLinkInterface, linkInterface);
}
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) {
  return getUEI8(sysOptLEDMaxBrightness, brightness);
}
aErr SystemClass::setRouter(uint8_t address) {
  return setUEI8(sysOptRouter, address);
}
aErr SystemClass::setHBInterval(uint8_t interval) {
  return setUEI8(sysOptHBInterval, interval);
}
aErr SystemClass::setBootSlot(uint8_t slot) {
  return setUEI8(sysOptBootSlot, slot);
}
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) {
  return setUEI8(sysOptModuleSoftwareOffset, offset);
}
aErr SystemClass::routeToMe(uint8_t on) {
  // Unlike setLED, the flag is sent as given, not folded to 0 or 1.
  return setUEI8(sysOptRouteToMe, on);
}
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) {
  return setUEI8(sysOptInputPowerBehavior, behavior);
}
aErr SystemClass::setLinkInterface(uint8_t linkInterface) {
  return setUEI8(sysOptLinkInterface, linkInterface);
}
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) {
  return setUEI8(sysOptLEDMaxBrightness, brightness);
}
aErr SystemClass::getVersion(uint32_t* version) {
  return getUEI32(sysOptVersion, version);
}
aErr SystemClass::getSerialNumber(uint32_t* serialNumber) {
  return getUEI32(sysOptSerialNumber, serialNumber);
}
aErr SystemClass::getInputVoltage(uint32_t* microvolts) {
  return getUEI32(sysOptInputVoltage, microvolts);
}
aErr SystemClass::getInputCurrent(uint32_t* microamps) {
  return getUEI32(sysOptInputCurrent, microamps);
}
aErr SystemClass::getUptime(uint32_t* minutes) {
  return getUEI32(sysOptUptime, minutes);
}
aErr SystemClass::getPowerLimit(uint32_t* limit) {
  return getUEI32(sysOptPowerLimit, limit);
}
aErr SystemClass::getPowerLimitMax(uint32_t* limit) {
  return getUEI32(sysOptPowerLimitMax, limit);
}
aErr SystemClass::getPowerLimitState(uint32_t* state) {
  return getUEI32(sysOptPowerLimitState, state);
}
aErr SystemClass::getHardwareVersion(uint32_t* version) {
  return getUEI32(sysOptHardwareVersion, version);
}
aErr SystemClass::getErrors(uint32_t* errors) {
  return getUEI32(sysOptErrors, errors);
}
aErr SystemClass::getBuild(uint32_t* build) {
  return getUEI32(sysOptBuild, build);
}
aErr SystemClass::getProtocolFeatures(uint32_t* features) {
  return getUEI32(sysOptProtocolFeatures, features);
}
aErr SystemClass::setPowerLimitMax(uint32_t limit) {
  return setUEI32(sysOptPowerLimitMax, limit);
}
aErr SystemClass::getMaximumTemperature(int32_t* temperature) {
  // Temperatures and the unregulated readings can be negative, so they use the signed path instead
  // of getUEI32.
  return sSigned(*this, sysOptMaximumTemperature, temperature);
}
aErr SystemClass::getUnregulatedVoltage(int32_t* voltage) {
  return sSigned(*this, sysOptUnregulatedVoltage, voltage);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* current) {
  return sSigned(*this, sysOptUnregulatedCurrent, current);
}
aErr SystemClass::getTemperature(int32_t* temperature) {
  return sSigned(*this, sysOptTemperature, temperature);
}
aErr SystemClass::getMinimumTemperature(int32_t* temperature) {
  return sSigned(*this, sysOptMinimumTemperature, temperature);
}
aErr SystemClass::save() {
  return callUEI(sysOptSave);
}
aErr SystemClass::reset() {
  return callUEI(sysOptReset);
}
aErr SystemClass::logEvents() {
  return callUEI(sysOptLogEvents);
}
aErr SystemClass::resetEntityToFactoryDefaults() {
  return callUEI(sysOptResetEntityToFactoryDefaults);
}
aErr SystemClass::resetDeviceToFactoryDefaults() {
  return callUEI(sysOptResetDeviceToFactoryDefaults);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  // The count is cleared first, so a caller that passed a count reads 0 even when the buffer is
  // null and aErrParam is returned.
  if (count)
    *count = 0;
  if (!words || !count)
    return aErrParam;
  // Capacity is counted in words and the request in bytes. A capacity of 3 words lets up to 12
  // bytes through.
  aErr err = getUEIBytes(sysOptInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words), capacity * 4, count);
  if (err != aErrNone) {
    // The count is in words on every return: the whole ones taken before the failure.
    *count /= 4;
    return err;
  }
  // The block must come in whole words. If 10 bytes arrive, count ends as 2 and aErrSize is
  // returned instead of passing on a partial word.
  if (getUEIBytesCheck(count, 4) != aErrNone) {
    // A torn word means the block is not what the module meant to send.
    *count /= 4;
    return aErrSize;
  }
  return aErrNone;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t length) {
  // A null block is accepted only with zero length, which sends an empty block.
  if (!words && length)
    return aErrParam;
  // Length is in words and is sent as bytes, so 5 words go out as 20 bytes.
  return setUEIBytes(sysOptInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words), length * 4);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* received) {
  // Unlike the config block, the name's capacity and received count are both in bytes, passed
  // straight through.
  return getUEIBytes(sysOptName, buffer, capacity, received);
}

aErr SystemClass::setName(const uint8_t* buffer, size_t length) {
  return setUEIBytes(sysOptName, buffer, length);
}

}  // namespace Tovanire::Jorvanite
