// store-slot: writes a text into one of a module's store slots, reads the
// slot back and prints what it holds:
//
//   wrote 11 bytes to store 1 slot 2
//   slot holds 11 of 300 bytes
//   read back: hello world
//
//   store-slot SERIAL STORE SLOT TEXT
//
// Exit status 0, or 1 when the module cannot be reached, an exchange fails
// (the library's error text is printed) or the bytes read back differ.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zentrel/Module.h>

using namespace Halvorn::Zentrel;

namespace {

int sFailed(const char* what, aErr err)
{
    fprintf(stderr, "store-slot: %s: %s (%s)\n", what, aError_GetErrorDescription(err), aError_GetErrorText(err));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || argv[4][0] == '\0') {
        fprintf(stderr, "usage: store-slot SERIAL STORE SLOT TEXT\n");
        return 1;
    }
    const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    const uint8_t store = static_cast<uint8_t>(atoi(argv[2]));
    const uint8_t slot = static_cast<uint8_t>(atoi(argv[3]));
    const char* text = argv[4];
    Module module(2, static_cast<uint8_t>(0));
    aErr err = module.connect(USB, serial);
    if (err != aErrNone)
        return sFailed("cannot reach the module", err);
    Link* link = module.getLink();
    const uint8_t address = module.getModuleAddress();

    const size_t length = strlen(text);
    if ((err = link->loadStoreSlot(address, store, slot, reinterpret_cast<const uint8_t*>(text), length)) != aErrNone)
        return sFailed("write", err);
    printf("wrote %zu bytes to store %u slot %u\n", length, store, slot);

    uint64_t size = 0, capacity = 0;
    if ((err = link->storeSlotSize(address, store, slot, &size)) != aErrNone ||
        (err = link->storeSlotCapacity(address, store, slot, &capacity)) != aErrNone)
        return sFailed("size", err);
    printf("slot holds %llu of %llu bytes\n", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(capacity));

    std::vector<uint8_t> back(size);
    size_t got = 0;
    if ((err = link->unloadStoreSlot(address, store, slot, back.data(), back.size(), &got)) != aErrNone)
        return sFailed("read", err);
    printf("read back: %.*s\n", static_cast<int>(got), reinterpret_cast<const char*>(back.data()));
    module.disconnect();
    return got == length && memcmp(back.data(), text, length) == 0 ? 0 : 1;
}
