// The scripted USB bus behind aUSBSeamScript.h.

#include "aUSBSeamScript.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The script installed now, at most one at a time. Each seam function is static and reaches its
// state only through this pointer, so the seam may be called only while a script is installed.
std::atomic<aUSBScript*> sCurrent{nullptr};
}

// The state behind each libusb_device pointer the seam hands out. inQueue holds runs the peer has
// sent that IN transfers have yet to take; received is every byte of successful OUT transfers in
// order; outLengths is the requested length of every OUT transfer, failed ones included; inFaults
// and outFaults are codes the next transfers return instead of moving data; clearHalts counts
// clears per endpoint address.
struct aUSBScript::Device {
  aUSBScriptDevice script;
  std::deque<std::vector<uint8_t>> inQueue;
  std::vector<uint8_t> received;
  std::vector<int> outLengths;
  std::deque<int> inFaults;
  std::deque<int> outFaults;
  std::map<uint8_t, int> clearHalts;
  int opens = 0;
  int claims = 0;
  int releases = 0;
};

// Each successful sOpen appends one. Closing only clears open, so openHandles counts just the open
// ones, and later calls on a closed handle are recorded as misuses.
struct aUSBScript::Handle {
  Device* device = nullptr;
  bool open = true;
};

// Each successful sInit appends one. sExit clears live, so liveContexts counts contexts not yet
// exited, and a second exit is recorded as a misuse.
struct aUSBScript::Context {
  bool live = true;
};

// Owns the arrays the descriptor points into: config.interface into interfaces, each altsetting
// into alternates[i], each endpoint into endpoints[i][a]. None is resized after its pointer is
// taken, so the descriptor stays whole while its Config is held in m_configs.
struct aUSBScript::Config {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alternates;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

// One interface with one alternate setting and two bulk endpoints: OUT at 0x01 and IN at 0x81,
// where bit 0x80 marks IN, as sBulk tests. Every other field keeps its default.
aUSBScriptDevice aUSBScriptDevice::Module(const std::string& serial, uint16_t outMaxPacket, uint16_t inMaxPacket) {
  aUSBScriptDevice device;
  device.serial = serial;
  aUSBScriptAltSetting alt;
  alt.endpoints = {{0x01, LIBUSB_TRANSFER_TYPE_BULK, outMaxPacket}, {0x81, LIBUSB_TRANSFER_TYPE_BULK, inMaxPacket}};
  device.interfaces = {{alt}};
  return device;
}

// Aggregate initialization is positional, so this order must follow the order of aUSBSeam's
// members.
const aUSBSeam aUSBScript::kSeam = {
    sInit,       sExit,    sGetDeviceList, sFreeDeviceList, sGetDeviceDescriptor, sGetConfigDescriptor,
    sFreeConfigDescriptor, sOpen,          sClose,          sGetDevice,           sGetString,
    sClaim,      sRelease, sBulk,          sClearHalt,
};

// Claims sCurrent atomically, so a second script made while one lives aborts. It then ends any
// context and installs the seam.
aUSBScript::aUSBScript(std::vector<aUSBScriptDevice> devices) {
  for (auto& d : devices) m_devices.emplace_back().script = std::move(d);
  aUSBScript* expected = nullptr;
  if (!sCurrent.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "aUSBScript: a second script while one is installed\n");
    std::abort();
  }
  // A context made on the previous seam must not meet the script's calls.
  Jorvanite_libusb_exit();
  // Kept so the destructor can put back whatever seam was installed before.
  m_previous = aUSBSeam_Install(&kSeam);
}

// The exit call through this script's seam must report aErrNone, or the process aborts. The
// previous seam goes back before sCurrent is cleared, so a seam call made in between still finds
// this script.
aUSBScript::~aUSBScript() {
  if (Jorvanite_libusb_exit() != aErrNone) {
    std::fprintf(stderr, "aUSBScript: a scripted device is still open at the end of the script "
                 "(a stream not destroyed, perhaps skipped by a failed assertion)\n");
    std::abort();
  }
  aUSBSeam_Install(m_previous);
  sCurrent.store(nullptr);
}

aUSBScript* aUSBScript::current() { return sCurrent.load(); }

// Device pointers handed out are addresses of entries in m_devices, so the cast back holds only
// for pointers from sGetDeviceList or sGetDevice.
aUSBScript::Device* aUSBScript::device(libusb_device* d) { return reinterpret_cast<Device*>(d); }

// Linear search. A pointer not found gives m_devices.size(); with two devices, for example, it
// gives 2, which at() then rejects.
size_t aUSBScript::indexOf(libusb_device* d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t i = 0;
  while (i < m_devices.size() && &m_devices[i] != device(d)) ++i;
  return i;
}

// Holds only for handles that sOpen made.
aUSBScript::Handle* aUSBScript::handle(libusb_device_handle* h) { return reinterpret_cast<Handle*>(h); }

// Aborts on an index out of range rather than returning. Callers hold m_mutex; the const_cast lets
// const queries share it.
aUSBScript::Device& aUSBScript::at(size_t d) const {
  if (d >= m_devices.size()) {
    std::fprintf(stderr, "aUSBScript: no device %zu\n", d);
    std::abort();
  }
  return const_cast<Device&>(m_devices[d]);
}

// Misuse is recorded, not failed, so the call goes on and a test can check misuses() afterwards.
// The caller holds m_mutex.
void aUSBScript::misuse(const std::string& what) { m_misuses.push_back(what); }

// The returned index names the device to the peer and query methods. Only device lists taken
// afterwards include it.
size_t aUSBScript::addDevice(aUSBScriptDevice device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_devices.emplace_back().script = std::move(device);
  return m_devices.size() - 1;
}

// A nonzero value is returned by every later sInit without making a context. The call still counts
// in inits().
void aUSBScript::setInitResult(int rc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_initResult = rc;
}

// A nonzero value is returned by a list request on a live context. No array is allocated, and
// outstandingLists is unchanged.
void aUSBScript::setListResult(int rc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listResult = rc;
}

// Returned by every later clear halt. The clear is counted whatever the result.
void aUSBScript::setClearHaltResult(int rc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clearHaltResult = rc;
}

// The bytes queue as one run. The notify wakes an IN transfer that is waiting for data.
void aUSBScript::peerSend(size_t d, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  at(d).inQueue.push_back(bytes);
  m_changed.notify_all();
}

std::vector<uint8_t> aUSBScript::peerReceived(size_t d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return at(d).received;
}

// received holds bytes, so count is a byte total. The wait is woken by successful OUT transfers,
// peerSend, failIn and sClose, and returns false if count is not reached within the time.
bool aUSBScript::peerWaitReceived(size_t d, size_t count, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, within, [&] { return at(d).received.size() >= count; });
}

// One entry per OUT transfer, including those failed by failOut, since the length is recorded
// before the fault is taken.
std::vector<int> aUSBScript::outTransferLengths(size_t d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return at(d).outLengths;
}

// Each code is returned by one later IN transfer, in order, before any queued data. The notify
// lets a waiting transfer return the code.
void aUSBScript::failIn(size_t d, std::vector<int> codes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  at(d).inFaults.insert(at(d).inFaults.end(), codes.begin(), codes.end());
  m_changed.notify_all();
}

// No notify is needed, because OUT transfers never wait.
void aUSBScript::failOut(size_t d, std::vector<int> codes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  at(d).outFaults.insert(at(d).outFaults.end(), codes.begin(), codes.end());
}

// Counts open handles across every device.
int aUSBScript::openHandles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(std::count_if(m_handles.begin(), m_handles.end(), [](const Handle& h) { return h.open; }));
}

int aUSBScript::opens(size_t d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return at(d).opens;
}

int aUSBScript::claims(size_t d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return at(d).claims;
}

int aUSBScript::releases(size_t d) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return at(d).releases;
}

// 0 for an endpoint that was never cleared.
int aUSBScript::clearHalts(size_t d, uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto& halts = at(d).clearHalts;
  const auto it = halts.find(endpoint);
  return it == halts.end() ? 0 : it->second;
}

int aUSBScript::inits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_inits;
}

int aUSBScript::exits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exits;
}

int aUSBScript::liveContexts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(
      std::count_if(m_contexts.begin(), m_contexts.end(), [](const Context& c) { return c.live; }));
}

// Lists made minus lists freed, so 0 once each has been freed.
int aUSBScript::outstandingLists() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outstandingLists;
}

// Descriptors made and not yet freed.
int aUSBScript::outstandingConfigs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_configs.size());
}

std::vector<std::string> aUSBScript::misuses() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_misuses;
}

// --- The seam -------------------------------------------------------------------

int aUSBScript::sInit(libusb_context** context) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  // Counted before any check, so failed calls count too.
  ++s->m_inits;
  if (!context) {
    s->misuse("init without a place for the context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (s->m_initResult != 0) return s->m_initResult;
  s->m_contexts.push_back(Context{});
  *context = reinterpret_cast<libusb_context*>(&s->m_contexts.back());
  return 0;
}

void aUSBScript::sExit(libusb_context* context) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  ++s->m_exits;
  Context* c = reinterpret_cast<Context*>(context);
  // A null or ended context is recorded and changes nothing. Open handles are also recorded, but
  // the context still ends.
  if (!c || !c->live) {
    s->misuse(c ? "exit of an ended context" : "exit of the null (default) context");
    return;
  }
  if (std::any_of(s->m_handles.begin(), s->m_handles.end(), [](const Handle& h) { return h.open; }))
    s->misuse("exit with a device still open");
  c->live = false;
}

ssize_t aUSBScript::sGetDeviceList(libusb_context* context, libusb_device*** list) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Context* c = reinterpret_cast<Context*>(context);
  if (!c || !c->live) {
    s->misuse(c ? "device list of an ended context" : "device list of the null (default) context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (s->m_listResult != 0) return s->m_listResult;
  // Terminated by a null entry, as libusb's lists are; the count returned leaves the terminator
  // out. Two devices give an array of three and a return of 2.
  auto** devices = new libusb_device*[s->m_devices.size() + 1];
  for (size_t i = 0; i < s->m_devices.size(); ++i) devices[i] = reinterpret_cast<libusb_device*>(&s->m_devices[i]);
  devices[s->m_devices.size()] = nullptr;
  ++s->m_outstandingLists;
  *list = devices;
  return static_cast<ssize_t>(s->m_devices.size());
}

// The unref flag is ignored. A null list does nothing.
void aUSBScript::sFreeDeviceList(libusb_device** list, int) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  if (!list) return;
  --s->m_outstandingLists;
  delete[] list;
}

int aUSBScript::sGetDeviceDescriptor(libusb_device* d, libusb_device_descriptor* descriptor) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  const aUSBScriptDevice& script = device(d)->script;
  // A scripted nonzero result is returned and the descriptor is left untouched.
  if (script.descriptorResult != 0) return script.descriptorResult;
  *descriptor = libusb_device_descriptor{};
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bcdUSB = 0x0200;
  descriptor->bMaxPacketSize0 = 64;
  descriptor->idVendor = script.vendorId;
  descriptor->idProduct = script.productId;
  // String indexes 1, 2 and 3. Only 3, the serial number, succeeds in sGetString.
  descriptor->iManufacturer = 1;
  descriptor->iProduct = 2;
  descriptor->iSerialNumber = 3;
  descriptor->bNumConfigurations = 1;
  return 0;
}

int aUSBScript::sGetConfigDescriptor(libusb_device* d, uint8_t index, libusb_config_descriptor** config) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  // Only configuration 0 exists. Each call builds a fresh copy that must be freed on its own.
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  const aUSBScriptDevice& script = device(d)->script;
  auto built = std::make_unique<Config>();
  const size_t n = script.interfaces.size();
  built->interfaces.resize(n);
  built->alternates.resize(n);
  built->endpoints.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& alts = script.interfaces[i];
    built->alternates[i].resize(alts.size());
    built->endpoints[i].resize(alts.size());
    for (size_t a = 0; a < alts.size(); ++a) {
      for (const auto& e : alts[a].endpoints) {
        libusb_endpoint_descriptor endpoint{};
        endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
        endpoint.bEndpointAddress = e.address;
        endpoint.bmAttributes = e.attributes;
        endpoint.wMaxPacketSize = e.maxPacket;
        built->endpoints[i][a].push_back(endpoint);
      }
      libusb_interface_descriptor& alt = built->alternates[i][a];
      alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
      alt.bDescriptorType = LIBUSB_DT_INTERFACE;
      alt.bInterfaceNumber = alts[a].interfaceNumber;
      // An alternate setting's number is its position in the script's list; the interface number
      // comes from the script.
      alt.bAlternateSetting = static_cast<uint8_t>(a);
      alt.bNumEndpoints = static_cast<uint8_t>(built->endpoints[i][a].size());
      alt.bInterfaceClass = alts[a].interfaceClass;
      alt.bInterfaceSubClass = alts[a].interfaceSubClass;
      alt.bInterfaceProtocol = alts[a].interfaceProtocol;
      alt.endpoint = built->endpoints[i][a].data();
    }
    built->interfaces[i].altsetting = built->alternates[i].data();
    built->interfaces[i].num_altsetting = static_cast<int>(alts.size());
  }
  built->config.bLength = LIBUSB_DT_CONFIG_SIZE;
  built->config.bDescriptorType = LIBUSB_DT_CONFIG;
  built->config.bNumInterfaces = static_cast<uint8_t>(n);
  built->config.bConfigurationValue = 1;
  built->config.interface = built->interfaces.data();
  *config = &built->config;
  // Keyed by the pointer handed out, so sFreeConfigDescriptor finds it.
  s->m_configs.emplace(&built->config, std::move(built));
  return 0;
}

void aUSBScript::sFreeConfigDescriptor(libusb_config_descriptor* config) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  // Freeing null is ignored. A pointer this script never made is recorded as a misuse.
  if (config && s->m_configs.erase(config) == 0) s->misuse("free of an unknown configuration descriptor");
}

int aUSBScript::sOpen(libusb_device* d, libusb_device_handle** h) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Device* dev = device(d);
  // A scripted failure returns before opens is counted. Each success makes a new handle, even for
  // a device already open.
  if (dev->script.openResult != 0) return dev->script.openResult;
  ++dev->opens;
  s->m_handles.push_back(Handle{dev, true});
  *h = reinterpret_cast<libusb_device_handle*>(&s->m_handles.back());
  return 0;
}

void aUSBScript::sClose(libusb_device_handle* h) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  if (!handle || !handle->open) {
    s->misuse(handle ? "close of a closed handle" : "close of a null handle");
    return;
  }
  handle->open = false;
  s->m_changed.notify_all();
}

libusb_device* aUSBScript::sGetDevice(libusb_device_handle* h) {
  // Takes no lock and checks no open flag, so it answers for a closed handle too.
  return reinterpret_cast<libusb_device*>(handle(h)->device);
}

int aUSBScript::sGetString(libusb_device_handle* h, uint8_t index, unsigned char* data, int length) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  if (!handle->open) s->misuse("string descriptor on a closed handle");
  const aUSBScriptDevice& script = handle->device->script;
  if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // The serial is copied, cut to length - 1 bytes with a terminating zero, before the index is
  // checked. Serial "ABC" with length 3 gives "AB" and a return of 2. Any index other than 3 still
  // gets the bytes but returns LIBUSB_ERROR_PIPE.
  const size_t n = std::min(script.serial.size(), static_cast<size_t>(length - 1));
  std::memcpy(data, script.serial.data(), n);
  data[n] = 0;
  if (index != 3) return LIBUSB_ERROR_PIPE;
  if (script.serialResult != 0) return script.serialResult;
  return static_cast<int>(n);
}

int aUSBScript::sClaim(libusb_device_handle* h, int) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  if (!handle->open) s->misuse("claim on a closed handle");
  // Counted even when claimResult makes the claim fail. The interface number is ignored.
  ++handle->device->claims;
  return handle->device->script.claimResult;
}

int aUSBScript::sRelease(libusb_device_handle* h, int) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  if (!handle->open) s->misuse("release on a closed handle");
  // Always succeeds, and is counted even on a closed handle.
  ++handle->device->releases;
  return 0;
}

int aUSBScript::sBulk(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                      int* transferred, unsigned int timeout) {
  aUSBScript* s = current();
  std::unique_lock<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  *transferred = 0;
  if (!handle->open) {
    s->misuse("transfer on a closed handle");
    return LIBUSB_ERROR_NO_DEVICE;
  }
  Device* dev = handle->device;
  // Bit 0x80 of the endpoint address marks IN. A queued fault is returned at once, before any
  // queued data.
  if (endpoint & 0x80) {
    if (!dev->inFaults.empty()) {
      const int rc = dev->inFaults.front();
      dev->inFaults.pop_front();
      return rc;
    }
    const auto ready = [&] { return !dev->inQueue.empty() || !dev->inFaults.empty() || !handle->open; };
    if (timeout == 0) {
      // A timeout of 0 waits with no bound. Data, a fault or a close of this handle ends the wait.
      s->m_changed.wait(lock, ready);
    } else if (!s->m_changed.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
      return LIBUSB_ERROR_TIMEOUT;
    }
    // A handle closed while waiting gives LIBUSB_ERROR_NO_DEVICE, even if data arrived.
    if (!handle->open) return LIBUSB_ERROR_NO_DEVICE;
    if (dev->inQueue.empty()) {
      const int rc = dev->inFaults.front();
      dev->inFaults.pop_front();
      return rc;
    }
    std::vector<uint8_t>& run = dev->inQueue.front();
    // One transfer takes from the front run only and never spans two runs. A 10-byte run read with
    // length 4 gives 4 bytes now and leaves 6 for the next transfer.
    const size_t n = std::min(run.size(), static_cast<size_t>(length));
    std::memcpy(data, run.data(), n);
    run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
    if (run.empty()) dev->inQueue.pop_front();
    *transferred = static_cast<int>(n);
    return 0;
  }
  // The requested length is recorded before the fault check.
  dev->outLengths.push_back(length);
  if (!dev->outFaults.empty()) {
    const int rc = dev->outFaults.front();
    dev->outFaults.pop_front();
    return rc;
  }
  // A successful OUT transfer always takes the whole buffer.
  dev->received.insert(dev->received.end(), data, data + length);
  *transferred = length;
  s->m_changed.notify_all();
  return 0;
}

int aUSBScript::sClearHalt(libusb_device_handle* h, unsigned char endpoint) {
  aUSBScript* s = current();
  std::lock_guard<std::mutex> lock(s->m_mutex);
  Handle* handle = aUSBScript::handle(h);
  if (!handle->open) s->misuse("clear halt on a closed handle");
  // Counted per endpoint, even on a closed handle. The result comes from setClearHaltResult.
  ++handle->device->clearHalts[endpoint];
  return s->m_clearHaltResult;
}
