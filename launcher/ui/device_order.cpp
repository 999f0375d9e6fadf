/*
 * Orders and filters device indexes, matches search text, removes devices and rebinds titles after
 * the device list is reordered. Only ASCII A-Z are folded in comparisons, so ordering and matching
 * do not depend on the host locale. device_order_less compares by online state in the online-first
 * and offline-first modes, then by folded title, then by raw id bytes, then by index, so two
 * different indexes never compare equal. Titles are positional: screen_titles[i] belongs to
 * device_ids[i], and an entry equal to the free-slot label of its own index counts as unset.
 * remove_wall_devices and rebind_screen_titles therefore rebuild the whole title list from those
 * defaults and copy custom titles to the device's new index.
 */
#include "launcher/ui/device_order.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

// The C locale's fold: only A-Z, whatever the host's locale says.
char16_t fold_ascii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// The same fold applied to UTF-8 bytes; bytes of multi-byte characters (0x80 and above) are
// returned unchanged, so non-ASCII text must match exactly.
unsigned char fold_ascii_byte(char byte) {
    const auto unit = static_cast<unsigned char>(byte);
    return unit >= 'A' && unit <= 'Z' ? static_cast<unsigned char>(unit + ('a' - 'A')) : unit;
}

// -1, 0 or 1; a title that is a prefix of the other comes first.
int compare_titles(std::u16string_view a, std::u16string_view b) {
    // Compares UTF-16 code units after folding, not code points: "ab" and "AB" give 0, and "ab"
    // sorts before "abc" because it is the shorter of two equal prefixes.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t fa = fold_ascii(a[i]);
        const char16_t fb = fold_ascii(b[i]);
        if (fa != fb) {
            return fa < fb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Whether a title is the default depends on its index: the free-slot label of 3 stored at index 3
// is not custom, while the same text stored at index 4 counts as a custom title.
bool has_custom_title(std::size_t index, const std::vector<std::u16string>& screen_titles) {
    return index < screen_titles.size() && !screen_titles[index].empty() &&
           screen_titles[index] != free_slot_label(static_cast<std::int64_t>(index));
}

std::u16string device_title_at(std::size_t index, const std::vector<std::string>& device_ids,
                               const std::vector<std::u16string>& screen_titles) {
    if (has_custom_title(index, screen_titles)) {
        return screen_titles[index];
    }
    // No titles are passed on, so the fallback title is built from the id list alone.
    return screen_wall_title_at(index, device_ids, {});
}

bool device_order_less(std::size_t a, std::size_t b, ScreenWallSortMode mode,
                       const std::vector<std::string>& device_ids,
                       const std::vector<std::u16string>& screen_titles,
                       const std::unordered_set<std::string>& online) {
    // Only these two modes look at online state; every other mode goes straight to the title
    // comparison.
    if (mode == ScreenWallSortMode::online_first || mode == ScreenWallSortMode::offline_first) {
        auto is_online = [&](std::size_t i) {
            return i < device_ids.size() && online.contains(device_ids[i]);
        };
        const bool online_a = is_online(a);
        const bool online_b = is_online(b);
        if (online_a != online_b) {
            // With online_first, a comes first exactly when a is the online one; with
            // offline_first, exactly when b is online and a is not.
            return mode == ScreenWallSortMode::online_first ? online_a : online_b;
        }
    }
    const int titles = compare_titles(device_title_at(a, device_ids, screen_titles),
                                      device_title_at(b, device_ids, screen_titles));
    if (titles != 0) {
        return titles < 0;
    }
    // An index outside device_ids has no id to compare, so index order decides.
    if (a >= device_ids.size() || b >= device_ids.size()) {
        return a < b;
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt).
    const int ids = device_ids[a].compare(device_ids[b]);
    if (ids != 0) {
        return ids < 0;
    }
    // Duplicate ids fall back to index order, so equal keys keep their list order.
    return a < b;
}

std::vector<std::size_t> order_device_list(std::vector<std::size_t> indexes,
                                           const std::vector<std::string>& device_ids,
                                           const std::vector<std::u16string>& screen_titles,
                                           const std::vector<std::string>& online_device_ids,
                                           const std::unordered_set<std::string>& checked_devices,
                                           ScreenWallSortMode mode) {
    // Built once per call so each comparison looks up online state in a set rather than scanning
    // the vector.
    const std::unordered_set<std::string> online(online_device_ids.begin(),
                                                 online_device_ids.end());
    if (mode == ScreenWallSortMode::checked_only || mode == ScreenWallSortMode::unchecked_only) {
        const bool want_checked = mode == ScreenWallSortMode::checked_only;
        // Filtering runs before the sort so dropped indexes are never compared; an index beyond
        // device_ids counts as unchecked.
        std::erase_if(indexes, [&](std::size_t i) {
            const bool checked = i < device_ids.size() && checked_devices.contains(device_ids[i]);
            return checked != want_checked;
        });
    }
    std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
        return device_order_less(a, b, mode, device_ids, screen_titles, online);
    });
    return indexes;
}

// Tries every start offset in turn (text length times pattern length comparisons at most).
// Example: "Lab-PC7" contains "pc7" because at offset 4 the bytes 'P' and 'C' fold to 'p' and 'c'
// and '7' matches itself.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) {
        return true;
    }
    // A pattern longer than the text cannot match; this also keeps the loop bound from starting
    // with a size the text cannot hold.
    if (pattern.size() > text.size()) {
        return false;
    }
    for (std::size_t start = 0; start + pattern.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < pattern.size() &&
               fold_ascii_byte(text[start + i]) == fold_ascii_byte(pattern[i])) {
            ++i;
        }
        if (i == pattern.size()) {
            return true;
        }
    }
    return false;
}

std::uint64_t remove_wall_devices(std::vector<std::string>& device_ids,
                                  std::vector<std::u16string>& screen_titles,
                                  ScreenWallWorkspace& workspace,
                                  std::unordered_set<std::string>& checked_devices,
                                  const std::unordered_set<std::string>& ids_to_remove) {
    if (ids_to_remove.empty()) {
        return 0;
    }
    std::vector<std::u16string> new_titles;
    new_titles.reserve(screen_titles.size());
    // The new list starts as all defaults with the old length, so the titles file keeps its size
    // and the places left at the end show free-slot labels.
    for (std::size_t i = 0; i < screen_titles.size(); ++i) {
        new_titles.push_back(free_slot_label(static_cast<std::int64_t>(i)));
    }
    std::unordered_set<std::string> removed;
    std::vector<std::string> kept;
    for (std::size_t j = 0; j < device_ids.size(); ++j) {
        if (ids_to_remove.contains(device_ids[j])) {
            removed.insert(device_ids[j]);
            continue;
        }
        // k is the device's index in the shortened list. Example: ids a, b, c with titles A,
        // default, C; removing b gives ids a, c and titles A, C, then the default label of 2.
        const std::size_t k = kept.size();
        kept.push_back(device_ids[j]);
        // A title stays with its device; the default of the old place is not a title.
        if (k < new_titles.size() && has_custom_title(j, screen_titles)) {
            new_titles[k] = screen_titles[j];
        }
    }
    // When no listed id is present, the lists, groups and checked set are left as they were.
    if (removed.empty()) {
        return 0;
    }
    // kept is copied into device_ids before it is moved into the workspace; the other order would
    // leave device_ids empty.
    device_ids = kept;
    screen_titles = std::move(new_titles);
    workspace.device_ids = std::move(kept);
    // Groups lose the removed ids but are themselves kept, even when this empties them.
    for (auto& group : workspace.groups) {
        std::erase_if(group.device_ids,
                      [&](const std::string& id) { return removed.contains(id); });
    }
    for (const auto& id : removed) {
        checked_devices.erase(id);
    }
    // Counts distinct ids, so an id listed twice counts once.
    return removed.size();
}

std::vector<std::u16string> rebind_screen_titles(const std::vector<std::string>& old_ids,
                                                 const std::vector<std::u16string>& old_titles,
                                                 const std::vector<std::string>& new_ids) {
    // Each id keeps a queue of its old positions, so duplicate ids hand out their titles in their
    // old order; the string_view keys point into old_ids, which outlives the map.
    std::unordered_map<std::string_view, std::deque<std::size_t>> titled;
    for (std::size_t j = 0; j < old_ids.size(); ++j) {
        if (has_custom_title(j, old_titles)) {
            titled[old_ids[j]].push_back(j);
        } else {
            // Holds the place of an untitled duplicate so later copies keep their own titles.
            titled[old_ids[j]].push_back(old_titles.size());
        }
    }
    std::vector<std::u16string> titles;
    titles.reserve(old_titles.size());
    for (std::size_t i = 0; i < old_titles.size(); ++i) {
        titles.push_back(free_slot_label(static_cast<std::int64_t>(i)));
    }
    // Positions at or beyond old_titles.size() get no entry. Example: old ids x, y, x with titles
    // X1, default, X2 and new ids y, x, x, z give the default label of 0, then X1, X2, and z is
    // left out.
    for (std::size_t i = 0; i < new_ids.size() && i < titles.size(); ++i) {
        auto found = titled.find(new_ids[i]);
        // A device new to the list, or one whose copies have all been used, keeps the default
        // label of its new index.
        if (found == titled.end() || found->second.empty()) {
            continue;
        }
        const std::size_t j = found->second.front();
        found->second.pop_front();
        // The old_titles.size() placeholder of an untitled copy fails this test, so that copy
        // keeps its default.
        if (j < old_titles.size()) {
            titles[i] = old_titles[j];
        }
    }
    return titles;
}

std::u16string free_slot_title(std::int32_t slot) { return free_slot_label(slot); }

// An empty title is shown as the slot's free label rather than as a blank tile.
std::u16string slot_title_or_free_label(std::int32_t slot, std::u16string_view title) {
    return title.empty() ? free_slot_label(slot) : std::u16string(title);
}

}  // namespace brenmarlow::launcher
