/*
 * Starts a file batch on the screen wall and reports its progress. send_files_to_wall picks the
 * target slots through file_batch_targets, which passes the wall's slot records to
 * action_target_slots. It then queues every file on each target tile's session under one batch id
 * and stores the per-slot counts in window.file_batch. file_batch_progress rebuilds the figures on
 * every call from that record and from each target tile's view, counting only views that carry the
 * same batch id. transfer_strip_batch and file_batch_in_progress only read that result, and a new
 * batch is refused while the stored one still has files outstanding.
 */
#include "launcher/ui/wall_file_batch.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "launcher/text_utilities.h"
#include "launcher/ui/wall_input.h"
#include "launcher/wall/wall_tile_files.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

namespace {

// Clamps to the int64 maximum, so a byte count above it, such as one saturated at the uint64
// maximum, shows as the largest signed value instead of wrapping negative.
std::int64_t as_signed(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
}

}  // namespace

// Uses the largest of KB, MB and GB that the value reaches, with one truncated decimal below 100
// whole units: 1536 gives "1.5 KB", 150 * 1048576 gives "150 MB", and 1023 gives "1023 B".
std::u16string byte_size_label(std::uint64_t bytes) {
    if (bytes < 1024) {
        return decimal_text(bytes) + u" B";
    }
    std::uint64_t unit = 1024;
    std::u16string_view name = u" KB";
    if (bytes >= 1073741824ULL) {
        unit = 1073741824ULL;
        name = u" GB";
    } else if (bytes >= 1048576ULL) {
        unit = 1048576ULL;
        name = u" MB";
    }
    const std::uint64_t whole = bytes / unit;
    if (whole >= 100) {
        return decimal_text(whole) + std::u16string(name);
    }
    // The remainder is below the unit, which is at most 2^30, so multiplying it by 10 cannot
    // overflow.
    const std::uint64_t tenth = (bytes % unit) * 10 / unit;
    return decimal_text(whole) + u"." + decimal_text(tenth) + std::u16string(name);
}

SlotFlags file_batch_targets(const LauncherWindow& window, std::int32_t slot) {
    // Snapshots each slot's device id and whether it has a session; `connected` stays false, and
    // action_target_slots never reads it.
    std::vector<ScreenWallSlotSnapshot> slots(screen_wall_slot_count);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].agent_id = window.wall.slot_records[i].device_id;
        slots[i].has_session = window.wall.slot_records[i].session != nullptr;
    }
    const std::vector<bool> chosen =
        action_target_slots(slots, window.devices.checked_devices, window.wall.group_control, slot);
    // Copies no more than the shorter of the two lengths; any other slots stay false.
    SlotFlags targets{};
    for (std::size_t i = 0; i < targets.size() && i < chosen.size(); ++i) {
        targets[i] = chosen[i];
    }
    return targets;
}

FileBatchProgress file_batch_progress(const LauncherWindow& window) {
    FileBatchProgress progress;
    const ScreenWallFileBatch& batch = window.file_batch;
    // A batch id of 0 or zero files means there is no batch, so the default record is returned:
    // inactive, 0 percent.
    if (batch.batch_id == 0 || batch.file_count == 0) {
        return progress;
    }
    progress.active = true;
    progress.target_devices = batch.target_count;
    progress.total_files = batch.file_count;
    progress.total_bytes = as_signed(batch.byte_count);
    std::uint64_t bytes_done = 0;
    for (std::size_t slot = 0; slot < batch.targets.size(); ++slot) {
        if (!batch.targets[slot]) {
            continue;
        }
        const std::uint64_t files = batch.files_per_slot[slot];
        const std::uint64_t bytes = batch.bytes_per_slot[slot];
        // A target slot whose session is gone, or whose view carries another batch id, counts all
        // its files as failed and all its bytes as done, so the batch can still finish.
        std::uint64_t sent = 0;
        std::uint64_t failed = files;
        std::uint64_t done = bytes;
        if (const ScreenWallSession* session = window.wall.slot_records[slot].session.get()) {
            const ScreenWallTileView view = session->view();
            if (view.file_batch_id == batch.batch_id) {
                // Each figure is capped by what was queued for this slot, and failures are capped
                // by the files not already counted as sent, so sent + failed never exceeds files.
                sent = std::min(view.batch_files_sent, files);
                failed = std::min(view.batch_files_failed, files - sent);
                done = std::min(view.batch_bytes_sent, bytes);
            }
        }
        progress.files_sent += sent;
        progress.files_failed += failed;
        bytes_done = saturating_add(bytes_done, done);
        // A device is done once all its files are sent or failed; any failure also makes it a
        // failed device.
        if (sent + failed >= files) {
            progress.devices_done += 1;
            if (failed > 0) {
                progress.devices_failed += 1;
            }
        }
    }
    progress.bytes_done = as_signed(bytes_done);
    const std::uint64_t finished = progress.files_sent + progress.files_failed;
    // Completion is judged by files, not bytes: once every file is sent or failed, the percent is
    // 100 whatever the byte figures say.
    progress.in_progress = finished < progress.total_files;
    if (!progress.in_progress) {
        progress.percent = 100;
        return progress;
    }
    // The fraction follows bytes when the batch has any, otherwise files, and is held at 99 while
    // files remain. Example: 300 of 1000 bytes gives 30, and all bytes sent with one file still
    // pending gives 99.
    const double fraction =
        batch.byte_count != 0
            ? static_cast<double>(bytes_done) / static_cast<double>(batch.byte_count)
            : static_cast<double>(finished) / static_cast<double>(progress.total_files);
    progress.percent = static_cast<std::uint32_t>(std::min(99.0, 100.0 * fraction));
    return progress;
}

bool file_batch_in_progress(const LauncherWindow& window) {
    return file_batch_progress(window).in_progress;
}

bool send_files_to_wall(LauncherWindow& window, std::int32_t slot,
                        const std::vector<std::filesystem::path>& files) {
    if (files.empty()) {
        set_status_text(window, u"未找到可发送的文件 / No files available to send.");
        return false;
    }
    // Only one batch runs at a time, because the stored record is replaced below and the running
    // batch's progress would be lost.
    if (file_batch_in_progress(window)) {
        set_status_text(window,
                        u"当前文件批次正在发送，请等待完成后再开始新批次 / A file batch is "
                        u"already in progress; wait for it to finish before starting "
                        u"another.");
        repaint_screen_wall(window.port);
        return false;
    }
    const SlotFlags targets = file_batch_targets(window, slot);
    // No slot was chosen, so the status text gives the reason in the same precedence that
    // action_target_slots uses: checked devices, then group control, then the given slot.
    if (std::find(targets.begin(), targets.end(), true) == targets.end()) {
        if (!window.devices.checked_devices.empty()) {
            set_status_text(window,
                            u"选中的设备当前均未在线 / None of the selected devices is "
                            u"currently online.");
        } else if (window.wall.group_control) {
            set_status_text(window,
                            u"当前可见区域没有在线画面 / No online screens in the visible "
                            u"area.");
        } else {
            set_status_text(window, u"请先选择一个远程画面 / Select a remote screen first.");
        }
        return false;
    }
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const std::filesystem::path& file : files) {
        std::error_code error;
        // A file whose size cannot be read counts as 0 bytes; if it still queues, it counts toward
        // files but not toward bytes.
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        sizes.push_back(error ? 0 : static_cast<std::uint64_t>(size));
    }
    // Ids rise by one per batch; 0 means no batch, so after a wrap-around 0 is skipped and the
    // next id is used.
    std::uint64_t id = window.next_file_batch_id++;
    if (id == 0) {
        id = window.next_file_batch_id++;
    }
    ScreenWallFileBatch batch;
    batch.batch_id = id;
    // The name is kept only for a single-file batch; a path with no filename part falls back to
    // the whole path.
    if (files.size() == 1) {
        const std::filesystem::path name = files.front().filename();
        batch.name = utf8_to_wide(name.empty() ? files.front().native() : name.native());
    }
    // Only files that queue_wall_files accepts are counted, and a slot becomes a target with its
    // first accepted file, so target_count counts slots with at least one queued file.
    for (std::size_t slot_index = 0; slot_index < targets.size(); ++slot_index) {
        ScreenWallSession* session = window.wall.slot_records[slot_index].session.get();
        if (!targets[slot_index] || session == nullptr) {
            continue;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!queue_wall_files(*session, files[i], id)) {
                continue;
            }
            if (!batch.targets[slot_index]) {
                batch.targets[slot_index] = true;
                batch.target_count += 1;
            }
            batch.files_per_slot[slot_index] += 1;
            batch.bytes_per_slot[slot_index] =
                saturating_add(batch.bytes_per_slot[slot_index], sizes[i]);
            batch.file_count += 1;
            batch.byte_count = saturating_add(batch.byte_count, sizes[i]);
        }
    }
    // Nothing was queued on any slot, so window.file_batch keeps its previous record.
    if (batch.file_count == 0) {
        set_status_text(window,
                        u"文件无法加入发送队列，请检查文件是否存在 / Could not queue files; "
                        u"verify that they still exist.");
        repaint_screen_wall(window.port);
        return false;
    }
    const std::u16string files_text = decimal_text(batch.file_count);
    const std::u16string targets_text = decimal_text(batch.target_count);
    // The counts were turned into text above, before batch is moved from here.
    window.file_batch = std::move(batch);
    update_send_files_button(window, file_batch_in_progress(window));
    set_status_text(window, u"已加入 " + files_text + u" 个文件传输任务，目标 " + targets_text +
                                u" 台设备；完成后被控端会自动打开接收文件夹 / Queued " +
                                files_text + u" transfer(s) for " + targets_text +
                                u" device(s); the Agent opens its receive folder when complete.");
    repaint_screen_wall(window.port);
    return true;
}

std::optional<TransferStripBatch> transfer_strip_batch(const LauncherWindow& window) {
    const FileBatchProgress progress = file_batch_progress(window);
    if (!progress.active) {
        return std::nullopt;
    }
    // Negative counts become 0 before the unsigned conversion.
    const auto bytes = [](std::int64_t count) {
        return byte_size_label(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)));
    };
    return TransferStripBatch{
        progress.in_progress,  progress.percent,           progress.target_devices,
        progress.devices_done, progress.total_files,       progress.files_sent,
        progress.files_failed, bytes(progress.bytes_done), bytes(progress.total_bytes)};
}

}  // namespace brenmarlow::launcher
