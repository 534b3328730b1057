// recipients/address_set.h: an exact set of addresses compared with ASCII letter case folded,
// small enough to hold a million of them while a recipient file is counted.
//
// The folded bytes of each address go once into an arena of large blocks (a length, then the
// bytes); an open-addressing table with linear probing, at most half full, holds 4-byte offsets
// into it. A member costs its length, a byte, and 4 to 8 bytes of table: about 34 MiB for a
// million addresses of 27 characters, where a std::unordered_set<std::string> takes over 100.
// No hash is kept: every probe compares the bytes themselves, so two distinct addresses are never
// taken for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class CFoldedAddressSet {
public:
    CFoldedAddressSet() = default;
    CFoldedAddressSet(const CFoldedAddressSet&) = delete;
    CFoldedAddressSet& operator=(const CFoldedAddressSet&) = delete;

    enum class Added { New, Present, Full };

    // Adds `address`; Full (nothing added) once the arena would pass 4 GiB.
    Added Add(std::string_view address);
    std::size_t Size() const { return count; }

private:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    std::string_view EntryAt(std::uint32_t offset) const;
    // Copies the folded address into the arena; its offset, or 0 when the arena is full.
    std::uint32_t Store(std::string_view address);
    void Grow();

    // Pages of their own, given back to the system when the set goes: taken from the heap, they
    // would stay with the process for the rest of the run. Zeroed by the system.
    class CPages {
    public:
        CPages() = default;
        explicit CPages(std::size_t size);
        CPages(CPages&& other) noexcept : data(other.data), size(other.size) { other.data = nullptr; }
        CPages& operator=(CPages&& other) noexcept;
        ~CPages();
        char* Data() const { return data; }
        std::size_t Size() const { return size; }

    private:
        char* data = nullptr;
        std::size_t size = 0;
    };
    std::uint32_t* Slots() const { return reinterpret_cast<std::uint32_t*>(slotPages.Data()); }

    std::vector<CPages> blocks;
    std::size_t start = 0;             // the block being filled
    std::size_t used = kBlockSize;     // bytes of it taken
    CPages slotPages;           // offset + 1 into the arena for each slot; 0 is free
    std::size_t slotCount = 0;
    std::size_t count = 0;
};
