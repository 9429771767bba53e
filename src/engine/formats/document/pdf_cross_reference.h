#pragma once
// What a PDF says about its own layout, checked against where things really stand in the carved
// bytes: every "startxref" must name the offset of a cross-reference section ("xref" or an
// /XRef stream object), and every in-use entry of a classic table the offset of its object's
// header. A file carved straight through foreign clusters disagrees in a telling way: everything
// after the foreign run stands later than the file says, by a whole number of sectors. That is a
// break (the parser rejects, repair looks for the rest); any other disagreement only makes the
// file doubtful.
//
// The lists grow by appending only; a parser's copies (repair's checkpoints) share them until one
// of them appends, which then takes its own copy. A shared list is never changed, so copies may
// live on any threads.
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::engine::formats::pdf {

template <typename T>
class SharedList {
public:
    void Push(const T& value) {
        if (!items_) {
            items_ = std::make_shared<std::vector<T>>();
        } else if (items_.use_count() != 1) {
            items_ = std::make_shared<std::vector<T>>(*items_);
        }
        items_->push_back(value);
    }
    [[nodiscard]] std::size_t Size() const { return items_ ? items_->size() : 0; }
    [[nodiscard]] const T* Data() const { return items_ ? items_->data() : nullptr; }
    void Clear() { items_.reset(); }

private:
    std::shared_ptr<std::vector<T>> items_;
};

class CrossReferenceCheck {
public:
    enum class Verdict : std::uint8_t { consistent, doubtful, broken };

    // An indirect object's header "num gen obj" starting at `start`.
    void ObjectHeader(std::uint32_t number, std::uint64_t start);
    // The keyword "xref" at `start`: a classic section begins; its table follows.
    void XrefKeyword(std::uint64_t start);
    // The object whose header starts at `start` is a cross-reference stream.
    void XrefStream(std::uint64_t start);
    // Whether a classic table is being read; TableByte takes its bytes at the top level.
    [[nodiscard]] bool InTable() const { return table_.open; }
    void TableByte(std::uint8_t b);
    void EndTable() { table_.open = false; }

    // "startxref" at `keyword` named `value`. On broken, `breakOffset` is where the file is known
    // to stand right for the last time (the header of the last object still in place).
    [[nodiscard]] Verdict Startxref(std::uint64_t value, std::uint64_t keyword, std::uint64_t& breakOffset);

private:
    struct Header {
        std::uint32_t number;
        std::uint64_t start;
    };
    struct Entry {
        std::uint32_t number;
        std::uint64_t offset;
    };
    struct Table {
        bool open = false;
        std::uint8_t field = 0;  // 0 first, 1 count, 2 offset, 3 generation, 4 type
        bool inNumber = false;
        std::uint32_t digits = 0;
        std::uint64_t value = 0;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::uint64_t index = 0;
        std::uint64_t offset = 0;
    };

    void TableNumber(std::uint64_t value);
    void TableType(std::uint8_t type);
    [[nodiscard]] bool HasHeader(std::uint32_t number, std::uint64_t start) const;
    [[nodiscard]] bool IsSection(std::uint64_t start) const;

    SharedList<Header> headers_;
    SharedList<std::uint64_t> sections_;  // "xref" keywords and /XRef stream objects, in file order
    SharedList<Entry> entries_;
    Table table_;
    // Past these bounds nothing is claimed any more: a huge file is taken as it stands.
    bool overflow_ = false;
};

}  // namespace velmora::engine::formats::pdf
