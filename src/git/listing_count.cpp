/*
 * Cuts git's output into NUL-ended records as pieces arrive and digests each without holding more
 * than its head. The sink in read_listing feeds OpenRecord, which carries a half-read record from
 * one piece to the next; closing it passes the result to the caller's callback. A passed bound
 * sets one shared message, which makes the sink drop later input and asks the run to stop.
 * DistinctRecords counts separately, by sorting digests.
 */
#include "git/listing_count.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "git/git_read.h"

namespace ravel::git {

namespace {

// The record being read: its head, its length and the digest of its key,
// which begins within the head (the head is hashed once it is whole).
class OpenRecord {
public:
    explicit OpenRecord(RecordKeyStart const& key_start)
        : key_start_(key_start), ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

    bool empty() const { return size_ == 0; }

    void add(std::string_view bytes) {
        size_ += bytes.size();
        if (!keyed_) {
            // With 500 bytes held and 100 arriving, 12 complete the head and start the digest; the
            // other 88 go straight into it below.
            std::size_t const take = std::min(bytes.size(), kRecordHeadBytes - head_.size());
            head_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (head_.size() < kRecordHeadBytes) return;
            start_key();
        }
        if (key_ != std::string_view::npos) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    }

    // Hands the record over and starts the next one.
    void close(std::function<void(ListedRecord const&)> const& on_record) {
        // A record shorter than the head size is still unhashed here.
        if (!keyed_) start_key();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        // The head is a view of head_, cleared after the callback, so a callback that keeps it
        // must copy it.
        ListedRecord record{head_, size_, key_, {}};
        std::copy_n(md, record.digest.size(), record.digest.begin());
        on_record(record);
        head_.clear();
        size_ = 0;
        keyed_ = false;
    }

private:
    void start_key() {
        keyed_ = true;
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
        key_ = key_start_ ? key_start_(head_) : 0;
        // A key at exactly the head's end is allowed: hashing then begins with the next byte
        // added.
        if (key_ > head_.size()) key_ = std::string_view::npos;
        if (key_ != std::string_view::npos) EVP_DigestUpdate(ctx_.get(), head_.data() + key_, head_.size() - key_);
    }

    RecordKeyStart const& key_start_;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
    std::string head_;
    std::uint64_t size_ = 0;
    bool keyed_ = false;
    std::size_t key_ = 0;
};

}  // namespace

ListingReading read_listing(PreparedCommand const& command, ListingBounds const& bounds,
                            std::function<void(ListedRecord const&)> const& on_record,
                            RecordKeyStart const& key_start) {
    std::optional<std::string> past;
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    OpenRecord record(key_start);
    // Empty records (the one after a final NUL) are no entries.
    auto close = [&] {
        if (record.empty()) return;
        // Checked before counting: with a bound of 3, a third record is handed over and a fourth
        // sets the message instead.
        if (entries == bounds.entries) {
            past = fmt::format("git listed more than {} entries", bounds.entries);
            return;
        }
        ++entries;
        record.close(on_record);
    };
    // Past a bound the listing is not read on: git is ended.
    auto sink = [&](std::string_view piece) {
        if (past) return;
        // bytes never exceeds the bound, so the subtraction cannot wrap. A piece that would pass
        // it is dropped whole.
        if (piece.size() > bounds.bytes - bytes) {
            past = fmt::format("git listed more than {}", byte_count_text(bounds.bytes));
            return;
        }
        bytes += piece.size();
        while (!piece.empty() && !past) {
            auto const nul = piece.find('\0');
            record.add(piece.substr(0, nul));
            // No NUL yet: the record stays open for the next piece.
            if (nul == std::string_view::npos) break;
            piece.remove_prefix(nul + 1);
            close();
        }
    };
    ListingReading reading{command_output_to_sink(command, bounds.deadline, command.args, sink,
                                                  [&] { return past.has_value(); }), std::nullopt};
    if (!past && !reading.run && reading.run.error().kind == GitCommandError::Kind::TimedOut)
        past = fmt::format("git did not finish the listing within {}", format_deadline(bounds.deadline));
    // Only a successful run's unended tail counts as a record; this may still pass the entry
    // bound, so the message is moved out afterwards.
    if (!past && reading.run && reading.run->success()) close();
    reading.past_bounds = std::move(past);
    return reading;
}

void DistinctRecords::add_all(DistinctRecords&& other) {
    digests_.insert(digests_.end(), other.digests_.begin(), other.digests_.end());
    other.digests_.clear();
}

std::size_t DistinctRecords::count() {
    // unique drops only neighbouring duplicates, hence the sort: A, B, A becomes A, B and counts
    // 2.
    std::sort(digests_.begin(), digests_.end());
    digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
    return digests_.size();
}

}  // namespace ravel::git
