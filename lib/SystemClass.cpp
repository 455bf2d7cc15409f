/*
 * SystemClass gives typed access to the system entity of a module. It keeps no state of its own:
 * each accessor names one option and leaves the exchange to EntityClass's helpers, using the
 * module and index that init passed on with cmdSYSTEM. Signed values are read as 32-bit words and
 * reinterpreted. The input power behavior configuration is converted between 32-bit words and a
 * byte string, least significant byte first.
 */
#include "SystemClass.h"

#include <vector>

namespace Halvorn::Zentrel {

void SystemClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdSYSTEM, index);
}

aErr SystemClass::getModule(uint8_t* address)
{
    return getUEI8(systemModule, address);
}

aErr SystemClass::setRouter(uint8_t address)
{
    return setUEI8(systemRouter, address);
}

aErr SystemClass::getRouter(uint8_t* address)
{
    return getUEI8(systemRouter, address);
}

aErr SystemClass::setHBInterval(uint8_t interval)
{
    return setUEI8(systemHBInterval, interval);
}

aErr SystemClass::getHBInterval(uint8_t* interval)
{
    return getUEI8(systemHBInterval, interval);
}

aErr SystemClass::getLED(uint8_t* on)
{
    return getUEI8(systemLED, on);
}

aErr SystemClass::setBootSlot(uint8_t slot)
{
    return setUEI8(systemBootSlot, slot);
}

aErr SystemClass::getBootSlot(uint8_t* slot)
{
    return getUEI8(systemBootSlot, slot);
}

aErr SystemClass::getVersion(uint32_t* version)
{
    return getUEI32(systemVersion, version);
}

aErr SystemClass::getModel(uint8_t* model)
{
    return getUEI8(systemModel, model);
}

aErr SystemClass::getSerialNumber(uint32_t* serialNumber)
{
    return getUEI32(systemSerialNumber, serialNumber);
}

aErr SystemClass::save()
{
    return callUEI(systemSave);
}

aErr SystemClass::reset()
{
    return callUEI(systemReset);
}

aErr SystemClass::getInputVoltage(uint32_t* microvolts)
{
    return getUEI32(systemInputVoltage, microvolts);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* offset)
{
    return getUEI8(systemModuleHardwareOffset, offset);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* address)
{
    return getUEI8(systemModuleBaseAddress, address);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t offset)
{
    return setUEI8(systemModuleSoftwareOffset, offset);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset)
{
    return getUEI8(systemModuleSoftwareOffset, offset);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* setting)
{
    return getUEI8(systemRouterAddressSetting, setting);
}

aErr SystemClass::routeToMe(uint8_t on)
{
    return setUEI8(systemRouteToMe, on);
}

aErr SystemClass::getInputCurrent(uint32_t* microamps)
{
    return getUEI32(systemInputCurrent, microamps);
}

aErr SystemClass::getUptime(uint32_t* minutes)
{
    return getUEI32(systemUptime, minutes);
}

// The temperature, unregulated voltage and unregulated current values go through getSigned, which
// reinterprets the 32-bit word as signed.
aErr SystemClass::getMaximumTemperature(int32_t* temperature)
{
    return getSigned(systemMaximumTemperature, temperature);
}

aErr SystemClass::logEvents()
{
    return callUEI(systemLogEvents);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* microvolts)
{
    return getSigned(systemUnregulatedVoltage, microvolts);
}

aErr SystemClass::getUnregulatedCurrent(int32_t* microamps)
{
    return getSigned(systemUnregulatedCurrent, microamps);
}

aErr SystemClass::getTemperature(int32_t* temperature)
{
    return getSigned(systemTemperature, temperature);
}

aErr SystemClass::getMinimumTemperature(int32_t* temperature)
{
    return getSigned(systemMinimumTemperature, temperature);
}

aErr SystemClass::getInputPowerSource(uint8_t* source)
{
    return getUEI8(systemInputPowerSource, source);
}

aErr SystemClass::setInputPowerBehavior(uint8_t behavior)
{
    return setUEI8(systemInputPowerBehavior, behavior);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* behavior)
{
    return getUEI8(systemInputPowerBehavior, behavior);
}

aErr SystemClass::getPowerLimit(uint32_t* milliwatts)
{
    return getUEI32(systemPowerLimit, milliwatts);
}

aErr SystemClass::setPowerLimitMax(uint32_t milliwatts)
{
    return setUEI32(systemPowerLimitMax, milliwatts);
}

aErr SystemClass::getPowerLimitMax(uint32_t* milliwatts)
{
    return getUEI32(systemPowerLimitMax, milliwatts);
}

aErr SystemClass::getPowerLimitState(uint32_t* state)
{
    return getUEI32(systemPowerLimitState, state);
}

aErr SystemClass::resetEntityToFactoryDefaults()
{
    return callUEI(systemResetEntityToFactoryDefaults);
}

aErr SystemClass::resetDeviceToFactoryDefaults()
{
    return callUEI(systemResetDeviceToFactoryDefaults);
}

aErr SystemClass::setLinkInterface(uint8_t linkInterface)
{
    return setUEI8(systemLinkInterface, linkInterface);
}

aErr SystemClass::getLinkInterface(uint8_t* linkInterface)
{
    return getUEI8(systemLinkInterface, linkInterface);
}

aErr SystemClass::getHardwareVersion(uint32_t* version)
{
    return getUEI32(systemHardwareVersion, version);
}

aErr SystemClass::getErrors(uint32_t* errors)
{
    return getUEI32(systemErrors, errors);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t brightness)
{
    return setUEI8(systemLEDMaxBrightness, brightness);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness)
{
    return getUEI8(systemLEDMaxBrightness, brightness);
}

aErr SystemClass::getBuild(uint32_t* build)
{
    return getUEI32(systemBuild, build);
}

aErr SystemClass::getProtocolFeatures(uint32_t* features)
{
    return getUEI32(systemProtocolFeatures, features);
}

aErr SystemClass::setLED(uint8_t on)
{
    return setUEI8(systemLED, on ? 1 : 0);
}

// The 32-bit word is reinterpreted bit for bit; for example, 0xFFFFFF9C gives -100.
aErr SystemClass::getSigned(uint8_t option, int32_t* out)
{
    if (!out)
        return aErrParam;
    uint32_t value = 0;
    const aErr err = getUEI32(option, &value);
    // A value from a stale stream is still delivered along with aErrStreamStale; on other errors
    // *out is left as it was.
    if (err == aErrNone || err == aErrStreamStale)
        *out = static_cast<int32_t>(value);
    return err;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, uint64_t count)
{
    // A null array is accepted only with count 0, which sends an empty string.
    if (!words && count)
        return aErrParam;
    // This limit keeps count * 4 from overflowing in the reserve below.
    if (count > UINT64_MAX / 4)
        return aErrParam;
    std::vector<uint8_t> bytes;
    bytes.reserve(count * 4);
    // Each word is split least significant byte first; for example, 0x11223344 becomes 44 33 22
    // 11.
    for (uint64_t i = 0; i < count; i++)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(words[i] >> shift));
    return setUEIBytes(systemInputPowerBehaviorConfig, bytes.data(), bytes.size());
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, uint64_t capacity, uint64_t* count)
{
    // Unlike the setter, a capacity of 0 is refused. The capacity limit keeps capacity * 4 from
    // overflowing.
    if (!words || !count || capacity == 0 || capacity > UINT64_MAX / 4)
        return aErrParam;
    *count = 0;
    std::vector<uint8_t> bytes(capacity * 4);
    uint64_t received = 0;
    const aErr err = getUEIBytes(systemInputPowerBehaviorConfig, bytes.data(), bytes.size(), &received);
    // Whole words are decoded even when err is set, so a partly received string still delivers
    // what arrived. For example, 10 received bytes give 2 words, *count 2 and aErrSize, while the
    // last 2 bytes are dropped.
    const uint64_t whole = received / 4;
    for (uint64_t i = 0; i < whole; i++)
        words[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
                   (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    *count = whole;
    if (err != aErrNone)
        return err;
    return received % 4 ? aErrSize : aErrNone;
}

aErr SystemClass::setName(const uint8_t* name, uint64_t length)
{
    return setUEIBytes(systemName, name, length);
}

aErr SystemClass::getName(uint8_t* buffer, uint64_t capacity, uint64_t* count)
{
    return getUEIBytes(systemName, buffer, capacity, count);
}

}  // namespace Halvorn::Zentrel
