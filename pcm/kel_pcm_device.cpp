// Device tables: ALSA's, and the one a test puts in its place.
#include "pcm/kel_pcm_device.h"

#include <atomic>

#include "alsa/kel_alsa_latency.h"
#include "kel_alsa.h"

namespace {

// Filled by position, so the entries must keep the member order of KelPCMDeviceTable.
const KelPCMDeviceTable kAlsaTable = {
    {KelPCMALSAOpen, KelPCMALSAClose, KelPCMALSARead, KelPCMALSAWrite, KelPCMALSAConnected, KelPCMALSAFlush},
    KelPCMALSAProbe, KelPCMALSACloseKeeping, KelPCMALSAOpenWithLatency};

std::atomic<const KelPCMDeviceTable *> chosenTable{nullptr};

}  // namespace

const KelPCMDeviceTable &KelPCMDeviceTableFor(int deviceType) {
  (void)deviceType;
  // Pairs with the release store in KelPCMUseDeviceTable: a table filled in before it was chosen
  // is seen complete here.
  const KelPCMDeviceTable *chosen = chosenTable.load(std::memory_order_acquire);
  return chosen != nullptr ? *chosen : kAlsaTable;
}

// Only the pointer is kept, so the table must outlive its use.
void KelPCMUseDeviceTable(const KelPCMDeviceTable *table) { chosenTable.store(table, std::memory_order_release); }
