// The link table: identifiers, use counts, creation per transport, and the
// teardown of a link at its last use.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sched.h>

#include "aLink_internal.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "unix_time.h"

namespace {

// The table is a singly linked list with the newest entry first. nextRef starts at 1 and only
// counts up, so 0 is never handed out and callers use it to mean "no link". The mutex is made on
// first use.
struct LinkTable {
    aLinkEntry* head = nullptr;
    aLinkRef nextRef = 1;
    aMutex* mutex = nullptr;
};
// One table serves the whole process. Its head, nextRef and each entry's ready, useCount, server,
// ownerRef, FIFOs and check are changed only while the table mutex is held.
LinkTable _links;
std::once_flag gTableOnce;

aMutex* sTableMutex()
{
    // call_once makes exactly one mutex even when the first locks come from several threads at
    // once.
    std::call_once(gTableOnce, [] { _links.mutex = aMutex_Create("aLink_Managed"); });
    return _links.mutex;
}

// A new entry, not ready and without uses; 0 identifier when memory is short
// or the identifiers are used up.
aLinkEntry* sNewEntry(uint32_t type, uint32_t endpoint, uint32_t port, const char* path)
{
    // nothrow new turns an allocation failure into a null return instead of an exception.
    aLinkEntry* entry = new (std::nothrow) aLinkEntry();
    if (!entry)
        return nullptr;
    entry->type = type;
    entry->endpoint = endpoint;
    entry->port = port;
    if (path)
        snprintf(entry->path, sizeof(entry->path), "%s", path);
    aLinkTable_Lock();
    if (_links.nextRef <= 0) {  // every identifier has been handed out once
        aLinkTable_Unlock();
        delete entry;
        return nullptr;
    }
    // The identifier is taken and the entry is linked at the head under the same lock, so no two
    // entries get the same identifier. The entry stays not ready with no uses, so sShareExisting
    // skips it and aLink_Destroy refuses it until sMakeReady.
    entry->linkRef = _links.nextRef++;
    entry->next = _links.head;
    _links.head = entry;
    aLinkTable_Unlock();
    return entry;
}

// The caller holds the table lock. Walking the link pointers themselves lets the head be removed
// without a special case. An entry that is not in the list is left alone, and nothing is freed
// here.
void sUnlinkLocked(aLinkEntry* entry)
{
    for (aLinkEntry** at = &_links.head; *at; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            return;
        }
    }
}

// Frees everything the link owns, and the entry. The entry is out of the table.
aErr sTeardown(aLinkEntry* entry)
{
    aLink* link = &entry->link;
    aErr result = aErrNone;
    // Only a link that aLink_Init completed has threads, a server and FIFOs. A link whose init
    // failed part way can still own the packet, the mutexes and the stream, which are freed below.
    if (aVALIDLINK(link)) {
        // The user filter is cleared under its own mutex before the threads stop, so code that
        // reads the filter under that mutex sees null from then on.
        aMutex_Lock(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
        aMutex_Unlock(link->filterMutex);
        aLink_Stop(link);
        // The server goes only after the link is stopped. Its pointer is cleared in the entry
        // before it is destroyed.
        if (entry->server) {
            aServer* server = static_cast<aServer*>(entry->server);
            entry->server = nullptr;
            aServer_Destroy(&server);
        }
        // The FIFOs are detached and check is cleared under the table lock, the same lock
        // aLink_Snapshot and aLink_ForceRoute read them under. Only then are the queues destroyed.
        aPacketFifo in = link->inFifo;
        aPacketFifo out = link->outFifo;
        aLinkTable_Lock();
        link->inFifo = 0;
        link->outFifo = 0;
        link->check = 0;
        aLinkTable_Unlock();
        // The result reported is the out FIFO's destruction; the in FIFO's result is not kept.
        result = aPacketFifo_Destroy(&out);
        aPacketFifo_Destroy(&in);
    }
    // Each remaining resource is freed only if present, because a failed aLink_Init can leave any
    // subset of them.
    if (link->packet)
        aPacket_Destroy(&link->packet);
    if (link->packetLog)
        aPacketLog_Destroy(&link->packetLog);
    if (link->logMutex)
        aMutex_Destroy(&link->logMutex);
    if (link->filterMutex)
        aMutex_Destroy(&link->filterMutex);
    if (link->stream)
        aStream_Destroy(&link->stream);
    delete entry;
    return result;
}

// Takes a not yet ready entry out of the table and frees it (failed creation).
void sAbandon(aLinkEntry* entry)
{
    // This is used only for entries that never became ready, so their use count plays no part.
    aLinkTable_Lock();
    sUnlinkLocked(entry);
    aLinkTable_Unlock();
    sTeardown(entry);
}

// A ready entry for this end point, with one more use counted; 0 when none.
// *refused is set when the entry exists but may not be shared directly.
aLinkRef sShareExisting(uint32_t type, uint32_t endpoint, uint32_t port, const char* path, bool* refused)
{
    // The first ready entry matching type, end point and port decides the outcome. For USB and
    // TCP/IP the path is null, so those three fields are enough. Example: a second
    // aLink_CreateUSB(123) finds the first one's entry, raises useCount from 1 to 2 and returns
    // the same identifier.
    aLinkRef found = 0;
    aLinkTable_Lock();
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next) {
        if (!entry->ready || entry->type != type || entry->endpoint != endpoint || entry->port != port)
            continue;
        if (path && strcmp(entry->path, path) != 0)
            continue;
        // An entry with a server attached is the server's own USB link and is refused rather than
        // shared. One at INT16_MAX uses is refused too. Either way the caller gets 0 instead of a
        // second link to the same end point.
        if (entry->server || entry->useCount == INT16_MAX) {
            *refused = true;
        } else {
            entry->useCount++;
            found = entry->linkRef;
        }
        break;
    }
    aLinkTable_Unlock();
    return found;
}

// The use count and readiness are set together under the lock, so the entry becomes shareable and
// destroyable at the same moment.
void sMakeReady(aLinkEntry* entry)
{
    aLinkTable_Lock();
    entry->useCount = 1;
    entry->ready = true;
    aLinkTable_Unlock();
}

// The link already made for this end point, shared, in *shared; or a new
// entry for it. Null when the link was shared, sharing was refused or no
// entry could be made.
aLinkEntry* sClaim(uint32_t type, uint32_t endpoint, uint32_t port, const char* path, aLinkRef* shared)
{
    // There are three outcomes: a shared identifier with a null return, a refusal with both null,
    // or a fresh entry with *shared 0.
    bool refused = false;
    *shared = sShareExisting(type, endpoint, port, path, &refused);
    if (*shared || refused)
        return nullptr;
    return sNewEntry(type, endpoint, port, path);
}

// Starts a new entry's link over `stream`; `err` is how making the stream
// went. A stream the link did not take is left to the entry's teardown.
aErr sStartOver(aLinkEntry* entry, aStream* stream, aErr err)
{
    // When init fails, the stream is parked in the link so that sAbandon's teardown destroys it.
    // The error becomes aErrConnection.
    if (err == aErrNone && aLink_Init(entry->linkRef, stream) != entry->linkRef) {
        entry->link.stream = stream;
        err = aErrConnection;
    }
    // The threads start only after a successful init. Any earlier error is passed back unchanged.
    return err == aErrNone ? aLink_Start(entry->linkRef) : err;
}

// The new entry ready for use after err aErrNone; abandoned (0) otherwise.
aLinkRef sFinish(aLinkEntry* entry, aErr err)
{
    // A failed creation takes the entry out of the table and frees it, with its stream if it holds
    // one.
    if (err != aErrNone) {
        sAbandon(entry);
        return 0;
    }
    sMakeReady(entry);
    return entry->linkRef;
}

// Serial rates and their stream codes.
const uint32_t kSerialRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// The stream code is the rate's index in kSerialRates. For example, 9600 gives 2 and 115200 gives
// 6, and any rate not listed is rejected.
bool sSerialRateCode(uint32_t bitsPerSecond, uint32_t* code)
{
    for (uint32_t i = 0; i < sizeof(kSerialRates) / sizeof(kSerialRates[0]); i++) {
        if (kSerialRates[i] == bitsPerSecond) {
            *code = i;
            return true;
        }
    }
    return false;
}

// A new stream for a link that is being rebuilt.
aErr sRecreateStream(const aLinkEntry* entry, aStream** stream)
{
    // Serial and legacy links have no case here and get aErrParam. aLink_Reset filters them out
    // before calling this.
    switch (entry->type) {
    case aLINK_TYPE_USB:
        return aStream_CreateUSB(entry->endpoint, stream);
    case aLINK_TYPE_TCPIP:
        return aStream_CreateSocket(entry->endpoint, static_cast<uint16_t>(entry->port), stream);
    case aLINK_TYPE_CLIENT:
        return aStream_CreateClient(entry->endpoint, static_cast<uint16_t>(entry->port), stream);
    default:
        return aErrParam;
    }
}

// aLink_Start and link creation send flag 1 and aLink_Stop sends flag 0. Both go through the out
// FIFO, so they leave in order with other queued packets.
aErr sQueueForceRoute(aPacketFifo out, uint8_t flag)
{
    aPacket* packet = aPacket_CreateWithData(aPACKET_FORCE_ROUTE_ADDRESS, 1, &flag);
    if (!packet)
        return aErrMemory;
    aErr result = aPacketFifo_Put(out, packet);
    aPacket_Destroy(&packet);
    return result;
}

// Returns 0 when the tick count has not moved or has gone back, rather than wrapping to a huge
// unsigned value.
uint64_t sElapsed(uint64_t since)
{
    const uint64_t now = aTime_GetMSTicks();
    return now > since ? now - since : 0;
}

// Client links made so far in this process.
uint32_t _clientCount = 0;

// Sends one packet and takes the next packet the link receives (up to 1 s)
// as its answer, which the caller destroys.
aErr sAsk(aLinkRef linkRef, uint8_t address, uint8_t length, const uint8_t* data, aPacket** answer)
{
    // Whatever packet arrives next is taken, so the callers check its address, length and data
    // themselves.
    aPacket* request = aPacket_CreateWithData(address, length, data);
    if (!request)
        return aErrMemory;
    aErr err = aLink_PutPacket(linkRef, request);
    aPacket_Destroy(&request);
    if (err != aErrNone)
        return err;
    *answer = aLink_AwaitPacket(linkRef, 1000);
    // On time out *answer is null and aErrTimeout is returned.
    return *answer ? aErrNone : aErrTimeout;
}

// The module address: the answer to the identify request.
aErr sGetModuleAddress(aLinkRef linkRef, uint8_t* address)
{
    aPacket* answer = nullptr;
    // The identify request carries no data. A valid answer has no data and a nonzero address.
    aErr err = sAsk(linkRef, aPACKET_MAGIC_ADDRESS, 0, reinterpret_cast<const uint8_t*>(""), &answer);
    if (err != aErrNone)
        return err;
    // The address is stored even when the answer is rejected, but the error tells the caller not
    // to use it.
    err = answer->length != 0 || answer->address == 0 ? aErrIO : aErrNone;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return err;
}

// The model: the fourth data byte of the answer to the model query.
aErr sGetModel(aLinkRef linkRef, uint8_t address, uint8_t* model)
{
    // The answer must be 4 bytes long, come from the address that was asked, and start with the
    // query's first byte.
    const uint8_t query[] = {0x03, 0x48, 0x20};
    aPacket* answer = nullptr;
    aErr err = sAsk(linkRef, address, sizeof query, query, &answer);
    if (err != aErrNone)
        return err;
    err = answer->length != 4 || answer->address != address || answer->data[0] != 0x03 ? aErrIO : aErrNone;
    if (err == aErrNone)
        *model = answer->data[3];
    aPacket_Destroy(&answer);
    return err;
}

// Tells the server the module's address and model, asked over its own
// client link; up to 5 attempts.
aErr sConfigureServer(aLinkRef client, aServer* server)
{
    // Each attempt asks for both the address and the model again. Worst case is 5 attempts, each
    // able to wait up to 1 s per question.
    aErr err = aErrNone;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (attempt > 0)
            aTime_MSSleep(10);
        uint8_t address = 0;
        uint8_t model = 0;
        err = sGetModuleAddress(client, &address);
        if (err == aErrNone)
            err = aServer_SetModuleAddress(server, address);
        if (err == aErrNone)
            err = sGetModel(client, address, &model);
        if (err == aErrNone)
            err = aServer_SetModel(server, model);
        if (err == aErrNone)
            return aErrNone;
        // Before the next attempt, whatever the server's FIFO holds from the failed one is
        // flushed.
        aServer_FlushFIFO(server);
    }
    return err;
}

}  // namespace

// Every function here releases the table lock before calling another function that takes it, such
// as aLink_Init, aLink_Stop or sTeardown.
void aLinkTable_Lock(void)
{
    aMutex_Lock(sTableMutex());
}

void aLinkTable_Unlock(void)
{
    aMutex_Unlock(sTableMutex());
}

// The caller holds the table lock. The entry is returned even when it is not ready or its link is
// not initialized, and callers check those themselves.
aLinkEntry* aLinkTable_FindLocked(aLinkRef linkRef)
{
    if (linkRef == 0)
        return nullptr;
    for (aLinkEntry* entry = _links.head; entry; entry = entry->next)
        if (entry->linkRef == linkRef)
            return entry;
    return nullptr;
}

// Only initialized links are returned. The pointer is read under the lock but used after it is
// released.
aLink* aLink_Lookup(aLinkRef linkRef)
{
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    aLink* link = entry && aVALIDLINK(&entry->link) ? &entry->link : nullptr;
    aLinkTable_Unlock();
    return link;
}

// All fields are copied under one lock, so the FIFOs, the flags and the write count belong to the
// same moment. The shared_ptr copy keeps the write record alive while the snapshot is used.
bool aLink_Snapshot(aLinkRef linkRef, aLinkSnapshot* snapshot)
{
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    const bool found = entry && aVALIDLINK(&entry->link);
    if (found) {
        snapshot->link = &entry->link;
        snapshot->inFifo = entry->link.inFifo;
        snapshot->outFifo = entry->link.outFifo;
        snapshot->running = entry->link.running.load();
        snapshot->pooled = entry->link.pooled.load();
        snapshot->writes = entry->link.writes;
        // writesSeen is the number of writes done so far. aLink_AwaitFirst later waits for this
        // count to move.
        snapshot->writesSeen = aLinkWrites_Count(snapshot->writes.get());
        snapshot->unsent = entry->link.unsent.load();
        snapshot->status = entry->link.status.load();
    }
    aLinkTable_Unlock();
    return found;
}

// A failed allocation becomes null, which aLink_Init's resource check then reports as a failure.
static std::shared_ptr<aLinkWrites> sNewWrites()
{
    try {
        return std::make_shared<aLinkWrites>();
    } catch (...) {
        return nullptr;
    }
}

// The entry is looked up under the lock, but the link is filled in without it, and the FIFOs and
// check are published at the end.
aLinkRef aLink_Init(aLinkRef linkRef, aStream* stream)
{
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    aLinkTable_Unlock();
    if (!entry)
        return 0;
    aLink* link = &entry->link;
    // again is true when the link was already initialized, which is the aLink_Reset path. There
    // the packet, mutexes and write record are reused.
    const bool again = aVALIDLINK(link);

    // The FIFOs are always new. aLink_Reset destroys the old ones before calling this.
    aPacketFifo in = aPacketFifo_Create();
    aPacketFifo out = aPacketFifo_Create();
    if (!link->packet)
        link->packet = aPacket_Create();
    char name[aMUTEX_NAME_SIZE];
    if (!link->filterMutex) {
        snprintf(name, sizeof(name), "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->filterMutex = aMutex_Create(name);
    }
    if (!link->logMutex) {
        snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link));
        link->logMutex = aMutex_Create(name);
    }
    if (!link->writes)
        link->writes = sNewWrites();
    // On failure only the new FIFOs are destroyed. Any packet, mutex or write record made here
    // stays in the link for teardown, and 0 is returned.
    if (!in || !out || !link->packet || !link->filterMutex || !link->logMutex || !link->writes) {
        aPacketFifo_Destroy(&in);
        aPacketFifo_Destroy(&out);
        return 0;
    }
    // A packet half assembled during an earlier run is discarded.
    aPacket_Reset(link->packet);

    link->linkRef = linkRef;
    link->running = 0;
    link->stream = stream;
    link->status = stream ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM;
    link->reader = nullptr;
    link->writer = nullptr;
    link->readerProc = sInPipeProcess;
    link->writerProc = sOutPipeProcess;
    link->readerStarted = 0;
    link->writerStarted = 0;
    link->syncState = kSyncStateSynced;
    link->syncAddress = 1;
    // For a link set up for the first time, the log starts out empty.
    if (!again) {
        // A rebuilt link keeps its packet log: what was recorded stays readable.
        link->packetLog = nullptr;
        link->packetLogSize = 0;
    }
    aMutex_Lock(link->filterMutex);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    aMutex_Unlock(link->filterMutex);
    link->pooled = 0;

    // The queues and check are set last and under the table lock, so a snapshot never sees an
    // initialized link without its queues.
    aLinkTable_Lock();
    link->inFifo = in;
    link->outFifo = out;
    link->check = aLINK_CHECK;
    aLinkTable_Unlock();
    return linkRef;
}

// A legacy link is never shared and is not started: its status is stopped or no stream until the
// caller starts it. The stream is destroyed if no entry can be made, and handed to teardown if
// init fails.
aLinkRef aLink_Create(aStream* stream)
{
    aLinkEntry* entry = sNewEntry(aLINK_TYPE_LEGACY, 0, 0, nullptr);
    if (!entry) {
        if (stream)
            aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(entry->linkRef, stream) != entry->linkRef) {
        entry->link.stream = stream;
        sAbandon(entry);
        return 0;
    }
    sMakeReady(entry);
    return entry->linkRef;
}

// The sequence is stream, init, start (which queues force route 1), sync, then force route 1
// again.
aLinkRef aLink_CreateUSB(uint32_t serialNumber)
{
    aLinkRef shared = 0;
    aLinkEntry* entry = sClaim(aLINK_TYPE_USB, serialNumber, 0, nullptr, &shared);
    if (!entry)
        return shared;
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    err = sStartOver(entry, stream, err);
    if (err == aErrNone)
        err = aLink_Sync(entry->linkRef);
    if (err == aErrNone)
        err = aLink_ForceRoute(entry->linkRef, 1);
    return sFinish(entry, err);
}

// A socket that cannot be made leaves stream null. aLink_Init then sets no stream, aLink_Start
// returns aErrConnection, and sFinish abandons the entry, returning 0.
aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port)
{
    aLinkRef shared = 0;
    aLinkEntry* entry = sClaim(aLINK_TYPE_TCPIP, address, port, nullptr, &shared);
    if (!entry)
        return shared;
    aStream* stream = nullptr;
    aStream_CreateSocket(address, port, &stream);  // without a stream the link cannot start
    return sFinish(entry, sStartOver(entry, stream, aErrNone));
}

aLinkRef aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t bitsPerSecond)
{
    uint32_t code = 0;
    // The port path must fit in aLINK_PATH_SIZE - 1 characters. Because sShareExisting compares
    // paths, the same identifier on another port path is a separate link.
    if (!portPath || strlen(portPath) >= aLINK_PATH_SIZE || !sSerialRateCode(bitsPerSecond, &code))
        return 0;
    aLinkRef shared = 0;
    aLinkEntry* entry = sClaim(aLINK_TYPE_SERIAL, identifier, 0, portPath, &shared);
    if (!entry)
        return shared;
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSerial(portPath, code, 0, 0, 0, &stream);
    return sFinish(entry, sStartOver(entry, stream, err));
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing)
{
    // With existing nonzero, address and port are ignored. Only a use is added to that ready
    // entry, or 0 is returned when it is not ready or has reached INT16_MAX uses.
    if (existing) {
        aLinkRef shared = 0;
        aLinkTable_Lock();
        aLinkEntry* entry = aLinkTable_FindLocked(existing);
        if (entry && entry->ready && entry->useCount < INT16_MAX) {
            entry->useCount++;
            shared = existing;
        }
        aLinkTable_Unlock();
        return shared;
    }
    // A fresh client link is never shared through the end-point match: each call without existing
    // makes its own entry.
    aLinkEntry* entry = sNewEntry(aLINK_TYPE_CLIENT, address, port, nullptr);
    if (!entry)
        return 0;
    aLinkTable_Lock();
    // The index is taken under the table lock from a process-wide counter that only grows.
    entry->clientIndex = _clientCount++;
    aLinkTable_Unlock();
    aStream* stream = nullptr;
    const aErr err = aStream_CreateClient(address, port, &stream);
    return sFinish(entry, sStartOver(entry, stream, err));
}

// *interfaceAddress is both input and output. On success the caller gets the client link to the
// server, not the USB link, which that client owns a use of.
aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly)
{
    if (!port || !interfaceAddress)
        return 0;
    // This link may be one the process already has open, with other users.
    aLinkRef usb = aLink_CreateUSB(serialNumber);
    if (!usb)
        return 0;
    aServer* server = aServer_Create(usb, *interfaceAddress, localOnly != 0);
    if (!server) {
        aLink_Destroy(&usb);
        return 0;
    }
    // The server is attached only if the entry still has none.
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(usb);
    const bool attached = entry && !entry->server;
    if (attached)
        entry->server = server;
    aLinkTable_Unlock();
    if (!attached) {
        // Another user of this module made a server meanwhile.
        aServer_Destroy(&server);
        aLink_Destroy(&usb);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aLinkRef client = 0;
    // The client link is made only if the server starts and reports both its port and its
    // interface.
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &serverInterface) == aErrNone)
        client = aLink_CreateClient(serverInterface, serverPort, 0);
    // With ownerRef set, the client's last aLink_Destroy also releases this use of the USB link.
    if (client) {
        aLinkTable_Lock();
        aLinkEntry* clientEntry = aLinkTable_FindLocked(client);
        if (clientEntry)
            clientEntry->ownerRef = usb;
        aLinkTable_Unlock();
    }
    // The server is detached only if it is still this one, and destroyed before the links.
    if (!client || sConfigureServer(client, server) != aErrNone) {
        // The server goes first: the USB link may have other users, who
        // keep it.
        aLinkTable_Lock();
        entry = aLinkTable_FindLocked(usb);
        if (entry && entry->server == server)
            entry->server = nullptr;
        aLinkTable_Unlock();
        aServer_Destroy(&server);
        if (client)
            aLink_Destroy(&client);  // and with it its use of the USB link
        else
            aLink_Destroy(&usb);
        return 0;
    }
    *port = serverPort;
    *interfaceAddress = serverInterface;
    return client;
}

// This does nothing if the link is already running, and gives aErrConnection without a stream.
// Otherwise it makes the reader thread, then the writer.
aErr aLink_Start(aLinkRef linkRef)
{
    aLink* link = aLink_Lookup(linkRef);
    if (!link)
        return aErrParam;
    if (link->running.load())
        return aErrNone;
    if (!link->stream)
        return aErrConnection;
    link->running = 1;
    link->status = aLINK_STATUS_STARTING;
    link->readerStarted = 0;
    link->writerStarted = 0;
    link->reader = aThread_Create(link->readerProc, link);
    link->writer = link->reader ? aThread_Create(link->writerProc, link) : nullptr;
    // If the writer cannot be made, running is cleared before the reader thread is destroyed.
    if (!link->reader || !link->writer) {
        link->running = 0;
        if (link->reader)
            aThread_Destroy(&link->reader);
        link->status = aLINK_STATUS_STOPPED;
        return aErrResource;
    }
    bool up = false;
    // Up to 2 s, looking every millisecond: the threads are usually up at once.
    for (int poll = 0; poll < 2000 && !up; poll++) {
        // About 2000 polls of 1 ms: both threads must report started and the status must reach
        // running.
        aTime_MSSleep(1);
        up = link->readerStarted.load() && link->writerStarted.load() &&
             link->status.load() == aLINK_STATUS_RUNNING;
    }
    // On time out the threads are left as they are, and the error returned is aErrIndexRange.
    if (!up)
        return aErrIndexRange;
    // Once running, a force route 1 is queued for the writer.
    return aLink_ForceRoute(linkRef, 1);
}

// This takes the link itself, not an identifier, so teardown can use it after the entry has left
// the table.
aErr aLink_Stop(aLink* link)
{
    if (!aVALIDLINK(link))
        return aErrParam;
    // Stopping twice, or while a stop is under way, is a no-op.
    const uint32_t status = link->status.load();
    if (status == aLINK_STATUS_STOPPED || status == aLINK_STATUS_STOPPING)
        return aErrNone;
    if (!link->reader && !link->writer)
        return aErrNone;  // never started (no stream): nothing to stop
    // The order matters: status stopping, force route 0 queued, running cleared, then the threads
    // destroyed. The writer sends what was queued once running drops.
    link->status = aLINK_STATUS_STOPPING;
    // The writer sends everything queued, this last, before it ends.
    sQueueForceRoute(link->outFifo, 0);
    link->running = 0;
    aErr result = aErrNone;
    // Any thread destruction that fails makes the result aErrUnknown, but the rest of the stop
    // still runs.
    if (link->reader && aThread_Destroy(&link->reader) != 0)
        result = aErrUnknown;
    if (link->writer && aThread_Destroy(&link->writer) != 0)
        result = aErrUnknown;
    link->readerStarted = 0;
    link->writerStarted = 0;
    // A packet half received is discarded, so a restart begins with a clean packet.
    aPacket_Reset(link->packet);
    link->status = aLINK_STATUS_STOPPED;
    return result;
}

// Sync needs running threads. It sets the status to syncing and waits up to 200 × 10 ms = 2 s for
// the status to return to running.
aErr aLink_Sync(aLinkRef linkRef)
{
    aLinkSnapshot snap;
    if (!aLink_Snapshot(linkRef, &snap))
        return aErrParam;
    if (!snap.running)
        return aErrNotReady;  // nobody would answer the handshake
    snap.link->status = aLINK_STATUS_SYNCING;
    aErr result = aErrNotReady;
    for (int poll = 0; poll < 200; poll++) {
        aTime_MSSleep(10);
        if (aLink_GetStatus(linkRef) == aLINK_STATUS_RUNNING) {
            result = aErrNone;
            break;
        }
    }
    // Requests not sent yet, then the module's late answers.
    auto everything = [](const aPacket*, void*) { return true; };
    // Draining happens whether or not sync succeeded: queued requests first, then 100 ms later any
    // late answers that arrived.
    aPacketFifo_DrainPackets(snap.outFifo, everything, nullptr);
    aTime_MSSleep(100);
    aPacketFifo_DrainPackets(snap.inFifo, everything, nullptr);
    return result;
}

// The out FIFO is taken under the lock and the packet is put after it is released.
aErr aLink_ForceRoute(aLinkRef linkRef, uint8_t flag)
{
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    const bool valid = entry && aVALIDLINK(&entry->link);
    const aPacketFifo out = valid ? entry->link.outFifo : 0;
    aLinkTable_Unlock();
    // An unknown identifier gives aErrNotFound, while an entry whose link is not initialized gives
    // aErrParam.
    if (!entry)
        return aErrNotFound;
    if (!valid)
        return aErrParam;
    return sQueueForceRoute(out, flag);
}

// The link keeps its identifier and use count. Only its stream and queues are replaced.
aErr aLink_Reset(aLinkRef linkRef)
{
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    aLinkTable_Unlock();
    if (!entry || !aVALIDLINK(&entry->link))
        return aErrParam;
    aLink* link = &entry->link;
    // The link is stopped even for types that are then refused with aErrParam.
    aLink_Stop(link);
    // Only transports that can be opened again by their end point can be
    // rebuilt; the others keep their stream and queues, stopped.
    if (entry->type != aLINK_TYPE_USB && entry->type != aLINK_TYPE_TCPIP && entry->type != aLINK_TYPE_CLIENT)
        return aErrParam;

    // The queues are detached under the lock before being destroyed, as in teardown.
    aPacketFifo in = link->inFifo;
    aPacketFifo out = link->outFifo;
    aLinkTable_Lock();
    link->inFifo = 0;
    link->outFifo = 0;
    aLinkTable_Unlock();
    aPacketFifo_Destroy(&in);
    aPacketFifo_Destroy(&out);
    if (link->stream)
        aStream_Destroy(&link->stream);

    aStream* stream = nullptr;
    aErr err = aErrNone;
    // Up to 20 attempts at 100 ms intervals, about 2 s in all.
    for (int attempt = 0; attempt < 20; attempt++) {
        err = sRecreateStream(entry, &stream);
        if (err == aErrNone)
            break;
        aTime_MSSleep(100);
    }
    if (err != aErrNone)
        stream = nullptr;
    // Without a stream the link is left with new queues, in status no stream.
    if (aLink_Init(linkRef, stream) != linkRef) {
        // The stream, possibly null, goes back into the link so that teardown frees it.
        link->stream = stream;
        return err != aErrNone ? err : aErrResource;
    }
    // When no stream was made, the link is left initialized with new queues and status no stream,
    // and the creation error is returned.
    if (err != aErrNone)
        return err;
    return aLink_Start(linkRef);
}

// Each call gives back one use. Teardown happens only at the last use, outside the table lock.
aErr aLink_Destroy(aLinkRef* linkRef)
{
    if (!linkRef)
        return aErrParam;
    aLinkTable_Lock();
    // *linkRef is zeroed even when the identifier is unknown or the entry is not ready.
    aLinkEntry* entry = aLinkTable_FindLocked(*linkRef);
    *linkRef = 0;
    // Entries still being created are refused, so another caller cannot free one mid-creation.
    if (!entry || !entry->ready) {
        aLinkTable_Unlock();
        return aErrParam;
    }
    // Example: a USB link shared by two users goes from 2 to 1 uses and stays.
    if (--entry->useCount > 0) {
        aLinkTable_Unlock();
        return aErrNone;
    }
    sUnlinkLocked(entry);
    aLinkTable_Unlock();
    // ownerRef is read before teardown frees the entry. Example: the server's client link reaches
    // 0 uses and is torn down, then one use of its USB link is released. If that was the last use,
    // the USB link and its server go too.
    aLinkRef owner = entry->ownerRef;
    aErr result = sTeardown(entry);
    if (owner)
        aLink_Destroy(&owner);
    return result;
}

// An unknown or uninitialized link reads as no stream.
uint32_t aLink_GetStatus(aLinkRef linkRef)
{
    aLinkSnapshot snap;
    return aLink_Snapshot(linkRef, &snap) ? snap.status : static_cast<uint32_t>(aLINK_STATUS_NO_STREAM);
}

// The packet is queued whether or not the link is running.
aErr aLink_PutPacket(aLinkRef linkRef, const aPacket* packet)
{
    aLinkSnapshot snap;
    if (!aLink_Snapshot(linkRef, &snap))
        return aErrParam;
    return aPacketFifo_Put(snap.outFifo, packet);
}

aErr aLink_PutPackets(aLinkRef linkRef, const aPacket* const* packets, size_t count)
{
    aLinkSnapshot snap;
    if (!aLink_Snapshot(linkRef, &snap))
        return aErrParam;
    return aPacketFifo_PutAll(snap.outFifo, packets, count);
}

aPacket* aLink_GetPacket(aLinkRef linkRef)
{
    aLinkSnapshot snap;
    return aLink_Snapshot(linkRef, &snap) ? aPacketFifo_Get(snap.inFifo) : nullptr;
}

// This blocks on the in FIFO taken from the snapshot, up to msTimeout.
aPacket* aLink_AwaitPacket(aLinkRef linkRef, uint64_t msTimeout)
{
    aLinkSnapshot snap;
    return aLink_Snapshot(linkRef, &snap) ? aPacketFifo_Await(snap.inFifo, msTimeout) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef linkRef, aPacketFilter filter, void* ref)
{
    aLinkSnapshot snap;
    return aLink_Snapshot(linkRef, &snap) ? aPacketFifo_GetFirst(snap.inFifo, filter, ref) : nullptr;
}

// The wait is in three stages: wait out large pending writes, spin for aLINK_SPIN_US microseconds,
// then block for what time remains. It returns null at once if the link is not running.
aPacket* aLink_AwaitFirst(aLinkRef linkRef, aPacketFilter filter, void* ref, uint64_t msTimeout)
{
    const uint64_t start = aTime_GetMSTicks();
    // The time left is clamped at 0 once msTimeout has passed.
    auto left = [&]() -> uint64_t {
        const uint64_t elapsed = sElapsed(start);
        return elapsed < msTimeout ? msTimeout - elapsed : 0;
    };
    for (;;) {
        aLinkSnapshot snap;
        // The snapshot is taken again each round, so a link that stops or is torn down ends the
        // wait.
        if (!aLink_Snapshot(linkRef, &snap) || !snap.running || snap.status != aLINK_STATUS_RUNNING)
            return nullptr;
        // While the request still waits to leave in several writes (packets
        // not pooled), its reply cannot come: sleep until the writer has
        // written what it holds, then look again (and spin for the reply).
        if (const uint64_t remaining = left();
            remaining > 0 &&
            aLink_AwaitManyWrites(snap.writes.get(), snap.writesSeen, snap.outFifo, snap.unsent, snap.pooled, remaining))
            continue;
        // A reply that follows at once is taken without sleeping.
        const uint64_t spinEnd = aLink_NowMicros() + aLINK_SPIN_US;
        // The queue is searched once, then again only when something was
        // put since (a put count never reaches the start value).
        uint64_t looked = UINT64_MAX;
        // Between searches the thread yields instead of sleeping.
        while (aLink_NowMicros() < spinEnd) {
            const uint64_t puts = aPacketFifo_GetPutCount(snap.inFifo);
            if (puts != looked) {
                looked = puts;
                if (aPacket* packet = aPacketFifo_GetFirst(snap.inFifo, filter, ref))
                    return packet;
            }
            sched_yield();
        }
        // Example: with msTimeout 0, the write wait is skipped, the spin runs, AwaitFirst is given
        // 0, and null is returned.
        const uint64_t remaining = left();
        if (aPacket* packet = aPacketFifo_AwaitFirst(snap.inFifo, filter, ref, remaining))
            return packet;
        // A blocking wait that ends empty with time still left, and elapsed time still short of
        // msTimeout, goes round again.
        if (remaining == 0 || sElapsed(start) >= msTimeout)
            return nullptr;
    }
}

// Returns how many packets were taken out, or 0 for an unknown link.
size_t aLink_DrainPackets(aLinkRef linkRef, aPacketFilter filter, void* ref)
{
    aLinkSnapshot snap;
    return aLink_Snapshot(linkRef, &snap) ? aPacketFifo_DrainPackets(snap.inFifo, filter, ref) : 0;
}

// The filter is replaced under its mutex. aLink_Init and teardown clear it.
aErr aLink_InstallUserPacketFilter(aLinkRef linkRef, aPacketFilter filter, void* ref)
{
    aLink* link = aLink_Lookup(linkRef);
    if (!link)
        return aErrParam;
    aMutex_Lock(link->filterMutex);
    link->userFilter = filter;
    link->userFilterRef = ref;
    aMutex_Unlock(link->filterMutex);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef linkRef, uint8_t flag)
{
    aLink* link = aLink_Lookup(linkRef);
    if (!link)
        return aErrParam;
    // Any nonzero flag enables pooling. The writer reads this once per batch, so it takes effect
    // with the next batch. aLink_Init turns it off again, including after aLink_Reset.
    link->pooled = flag ? 1 : 0;
    return aErrNone;
}
