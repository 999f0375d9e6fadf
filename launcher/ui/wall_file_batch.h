#pragma once
// File batches from the wall: the same files queued on every target tile (each tile sends them
// itself) and one record that reports the batch's progress across all its tiles. One batch runs
// at a time.
//
// Threading: window thread only; the progress reads each tile's view under the tile's lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/wall_input_state.h"

namespace brenmarlow::launcher {

// `slot` is the drop target or the focused tile; -1 for none.
bool send_files_to_wall(LauncherWindow& window, std::int32_t slot,
                        const std::vector<std::filesystem::path>& files);
SlotFlags file_batch_targets(const LauncherWindow& window, std::int32_t slot);
FileBatchProgress file_batch_progress(const LauncherWindow& window);
// The transfer strip's figures of the batch; empty when no batch is active.
std::optional<TransferStripBatch> transfer_strip_batch(const LauncherWindow& window);
bool file_batch_in_progress(const LauncherWindow& window);
std::u16string byte_size_label(std::uint64_t bytes);

}  // namespace brenmarlow::launcher
