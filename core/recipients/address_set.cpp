/*
 * Keeps a set of addresses compared without regard to ASCII case. Each address is stored once,
 * lowercased and prefixed by its length, in blocks of mmap'd memory, while an open-addressed table
 * of 32-bit slots holds each entry's offset plus one, so 0 marks an empty slot. Add probes
 * linearly from FoldedHash, compares with EqualsFolded and stores only on a miss. Grow doubles the
 * table before it would pass half full and reinserts every offset by hashing its stored text.
 * Store returns 0 once offsets would no longer fit in 32 bits, which Add reports as Full.
 */
#include "recipients/address_set.h"

// System library
#include <sys/mman.h>

#include <algorithm>
#include <new>

// Utility library
#include "platform/bytes.h"

namespace {

bool EqualsFolded(std::string_view folded, std::string_view text)
{
    // The stored side is already lowercase, so only `text` is folded.
    if (folded.size() != text.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (folded[i] != ToLowerAscii(text[i]))
            return false;
    return true;
}

// Lengths as 7-bit groups, low first: one byte for any address under 128 characters.
std::size_t LengthSize(std::size_t length)
{
    std::size_t size = 1;
    // 300 needs 9 bits and so two bytes; 127 fits in one.
    while (length >= 0x80) {
        length >>= 7;
        ++size;
    }
    return size;
}

}  // namespace

CFoldedAddressSet::CPages::CPages(std::size_t bytes)
{
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping surfaces as std::bad_alloc, as a failed new would.
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    data = static_cast<char*>(pages);
    size = bytes;
}

CFoldedAddressSet::CPages& CFoldedAddressSet::CPages::operator=(CPages&& other) noexcept
{
    // Swapping hands this object's old mapping to `other`, whose destructor unmaps it.
    std::swap(data, other.data);
    std::swap(size, other.size);
    return *this;
}

CFoldedAddressSet::CPages::~CPages()
{
    if (data)
        ::munmap(data, size);
}

std::string_view CFoldedAddressSet::EntryAt(std::uint32_t offset) const
{
    // An entry never crosses a block: Store starts a new one when it would.
    const char* at = blocks[offset / kBlockSize].Data() + offset % kBlockSize;
    std::size_t length = 0;
    // Decodes what Store wrote: 300 is stored as 0xAC 0x02, and 0x2C | 2<<7 gives back 300.
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            break;
    }
    return {at, length};
}

std::uint32_t CFoldedAddressSet::Store(std::string_view address)
{
    const std::size_t size = LengthSize(address.size()) + address.size();
    // When the entry would overrun the current block a new one is started, and the rest of the old
    // block stays unused.
    if (used + size > kBlockSize) {
        // An address longer than a block takes as many block numbers as it spans, in one piece.
        const std::size_t spans = (size + kBlockSize - 1) / kBlockSize;
        // Offsets plus one must fit a uint32_t slot, so the set reports full before block numbers
        // would pass that range.
        if ((blocks.size() + spans) * kBlockSize >= std::size_t{0xFFFFFFFF})
            return 0;
        start = blocks.size();
        // An oversized entry gets one mapping large enough for it; the empty blocks after it keep
        // block numbers equal to offset / kBlockSize.
        blocks.emplace_back(std::max(size, kBlockSize));
        for (std::size_t i = 1; i < spans; ++i)
            blocks.emplace_back();
        used = 0;
    }
    const std::size_t offset = start * kBlockSize + used;
    char* at = blocks[start].Data() + used;
    std::size_t length = address.size();
    while (length >= 0x80) {
        *at++ = static_cast<char>(0x80 | (length & 0x7F));
        length >>= 7;
    }
    *at++ = static_cast<char>(length);
    for (char c : address)
        *at++ = ToLowerAscii(c);
    used += size;
    // Plus one keeps 0 free for empty slots and for Store's failure; callers subtract one before
    // EntryAt.
    return static_cast<std::uint32_t>(offset + 1);
}

CFoldedAddressSet::Added CFoldedAddressSet::Add(std::string_view address)
{
    // Growing before the table passes half full keeps empty slots, so the probe loop always ends.
    if ((count + 1) * 2 > slotCount)
        Grow();
    std::uint32_t* slots = Slots();
    // slotCount is 1024 doubled some number of times, a power of two, so masking wraps the probe
    // index.
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = FoldedHash(address) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots[i];
        if (slot == 0) {
            const std::uint32_t offset = Store(address);
            if (offset == 0)
                return Added::Full;
            slots[i] = offset;
            ++count;
            return Added::New;
        }
        if (EqualsFolded(EntryAt(slot - 1), address))
            return Added::Present;
    }
}

void CFoldedAddressSet::Grow()
{
    // At most half full: a probe for a new address then meets about one other entry on average.
    const std::size_t oldCount = slotCount;
    slotCount = slotCount < 1024 ? 1024 : slotCount * 2;
    // The old table is moved aside and read while the new, zero-filled mapping is filled; it is
    // unmapped when `old` goes out of scope.
    CPages old(std::move(slotPages));
    slotPages = CPages(slotCount * sizeof(std::uint32_t));
    const auto* oldSlots = reinterpret_cast<const std::uint32_t*>(old.Data());
    std::uint32_t* slots = Slots();
    const std::size_t mask = slotCount - 1;
    for (std::size_t k = 0; k < oldCount; ++k) {
        const std::uint32_t slot = oldSlots[k];
        if (slot == 0)
            continue;
        // Each entry is rehashed from its stored, lowercased text, which must hash like any case
        // of the same address.
        std::size_t i = FoldedHash(EntryAt(slot - 1)) & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = slot;
    }
}
