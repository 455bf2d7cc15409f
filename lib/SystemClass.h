// The system entity of a module (command 3): identity, version, routing,
// power and housekeeping values, each one UEI exchange on one option.
// Results as for every entity (Entity.h): aErr codes, the module's own code
// when it refuses; getters answer from the link's stream cache while the
// option is streamed. The name is a byte string, not NUL-terminated.
#ifndef ZT_SYSTEMCLASS_H
#define ZT_SYSTEMCLASS_H

#include <cstdint>

#include "Entity.h"

namespace Halvorn::Zentrel {

// Options of the system entity.
enum : uint8_t {
    systemModule = 1,
    systemRouter = 2,
    systemHBInterval = 3,
    systemLED = 4,
    systemBootSlot = 6,
    systemVersion = 7,
    systemModel = 8,
    systemSerialNumber = 9,
    systemSave = 10,
    systemReset = 11,
    systemInputVoltage = 12,
    systemModuleHardwareOffset = 13,
    systemModuleBaseAddress = 14,
    systemModuleSoftwareOffset = 15,
    systemRouterAddressSetting = 16,
    systemRouteToMe = 20,
    systemInputCurrent = 21,
    systemUptime = 22,
    systemMaximumTemperature = 23,
    systemLogEvents = 24,
    systemUnregulatedVoltage = 25,
    systemUnregulatedCurrent = 26,
    systemTemperature = 27,
    systemMinimumTemperature = 28,
    systemInputPowerSource = 29,
    systemInputPowerBehavior = 30,
    systemInputPowerBehaviorConfig = 31,
    systemName = 32,
    systemPowerLimit = 33,
    systemPowerLimitMax = 34,
    systemPowerLimitState = 35,
    systemResetEntityToFactoryDefaults = 36,
    systemResetDeviceToFactoryDefaults = 37,
    systemLinkInterface = 38,
    // Sub-indices 0 to 3: the four values of the module's unique identifier.
    systemUniqueIdentifier = 39,
    systemHardwareVersion = 40,
    systemErrors = 41,
    systemLEDMaxBrightness = 42,
    systemBuild = 43,
    // Bit 31: the module takes pooled packets.
    systemProtocolFeatures = 45,
};

class SystemClass : public EntityClass {
public:
    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getRouter(uint8_t* address);
    aErr setHBInterval(uint8_t interval);
    aErr getHBInterval(uint8_t* interval);
    // Sends 1 for any non-zero setting.
    aErr setLED(uint8_t on);
    aErr getLED(uint8_t* on);
    aErr setBootSlot(uint8_t slot);
    aErr getBootSlot(uint8_t* slot);
    // Packed version (major, minor, patch).
    aErr getVersion(uint32_t* version);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serialNumber);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microvolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr getRouterAddressSetting(uint8_t* setting);
    aErr routeToMe(uint8_t on);
    aErr getInputCurrent(uint32_t* microamps);
    aErr getUptime(uint32_t* minutes);
    aErr getMaximumTemperature(int32_t* temperature);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* microvolts);
    aErr getUnregulatedCurrent(int32_t* microamps);
    aErr getTemperature(int32_t* temperature);
    aErr getMinimumTemperature(int32_t* temperature);
    aErr getInputPowerSource(uint8_t* source);
    aErr setInputPowerBehavior(uint8_t behavior);
    aErr getInputPowerBehavior(uint8_t* behavior);
    // An array of 32-bit words, sent as bytes least significant first.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, uint64_t count);
    // Reads up to capacity words; *count is the number of words received.
    // aErrSize (with the whole words delivered) when the module sent a byte
    // count that is not a multiple of 4.
    aErr getInputPowerBehaviorConfig(uint32_t* words, uint64_t capacity, uint64_t* count);
    aErr setName(const uint8_t* name, uint64_t length);
    // The name's bytes (not terminated); *count says how many.
    aErr getName(uint8_t* buffer, uint64_t capacity, uint64_t* count);
    aErr getPowerLimit(uint32_t* milliwatts);
    aErr setPowerLimitMax(uint32_t milliwatts);
    aErr getPowerLimitMax(uint32_t* milliwatts);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetEntityToFactoryDefaults();
    aErr resetDeviceToFactoryDefaults();
    aErr setLinkInterface(uint8_t linkInterface);
    aErr getLinkInterface(uint8_t* linkInterface);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
    aErr setLEDMaxBrightness(uint8_t brightness);
    aErr getLEDMaxBrightness(uint8_t* brightness);
    aErr getBuild(uint32_t* build);
    aErr getProtocolFeatures(uint32_t* features);

private:
    aErr getSigned(uint8_t option, int32_t* out);
};

}  // namespace Halvorn::Zentrel

#endif
