/*
 * Ranks documents by splitting the query into tokens, filtering the scanned documents, scoring
 * token matches field by field, sorting, and cutting out one page. Tokens and document text are
 * folded with the same function; if one side changed, matches would be lost. Excerpts are built
 * only for the hits on the page. The ranked list points into the scan result, which therefore has
 * to outlive it.
 */
#include "documentation/search.h"

#include <algorithm>

#include "core/result.h"
#include "core/text.h"
#include "core/unicode.h"

namespace ravel::documentation {

namespace {

constexpr std::size_t kExcerptChars = 320;
constexpr std::uint64_t kMaxPageSize = 100;

/// Letters and digits of every script, "_" and "-": the characters of a
/// search token.
bool is_token_char(char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The token must not be empty,
// since the search position would then never advance; tokenize yields no empty tokens.
std::size_t occurrences(std::string_view text, std::string_view token) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(token); pos != std::string_view::npos; pos = text.find(token, pos + token.size()))
        ++count;
    return count;
}

// Adds up the points of all tokens, so a document need not contain every one of them. A token in
// the title that also occurs three times in the content gives 12 + 3 = 15.
double score_of(DocumentationDocument const& d, std::vector<std::string> const& tokens) {
    std::string const title = unicode_full_lower(d.title);
    // The space keeps neighbouring tags apart: tokens contain no space, so no match can run from
    // one tag into the next.
    std::string const tags = unicode_full_lower(join(d.tags, " "));
    std::string const description = unicode_full_lower(d.description);
    std::string const metadata = unicode_full_lower(join(d.features, " ") + " " + join(d.application_sections, " ") +
                                                    " " + join(d.source_paths, " ") + " " + d.relative_path);
    std::string const content = unicode_full_lower(d.content);
    double score = 0;
    for (auto const& token : tokens) {
        if (title.find(token) != std::string::npos) score += 12;
        if (tags.find(token) != std::string::npos) score += 8;
        if (description.find(token) != std::string::npos) score += 6;
        if (metadata.find(token) != std::string::npos) score += 4;
        // The other fields count once per token, but content counts each occurrence up to ten,
        // which keeps a long text from outranking a title match through repetition alone.
        score += static_cast<double>(std::min<std::size_t>(occurrences(content, token), 10));
    }
    return score;
}

// Picks the first paragraph that contains any token. When none does, for instance because only the
// title matched, it falls back to the description, and to the content if that is empty.
std::string excerpt_of(DocumentationDocument const& d, std::vector<std::string> const& tokens) {
    std::optional<std::string_view> source;
    if (!tokens.empty()) {
        std::string_view rest = d.content;
        for (;;) {
            std::size_t const split = rest.find("\n\n");
            // For the last paragraph split is npos, so this takes all that remains, and the loop
            // ends after checking it.
            std::string_view const piece = rest.substr(0, split);
            std::string const folded = unicode_full_lower(piece);
            if (std::any_of(tokens.begin(), tokens.end(),
                            [&](std::string const& t) { return folded.find(t) != std::string::npos; })) {
                source = piece;
                break;
            }
            if (split == std::string_view::npos) break;
            rest.remove_prefix(split + 2);
        }
    }
    if (!source) source = d.description.empty() ? std::string_view(d.content) : std::string_view(d.description);
    std::string_view const trimmed = trim(*source);
    if (utf8_char_count(trimmed) <= kExcerptChars) return std::string(trimmed);
    // The ellipsis takes the place of one character: 319 plus 1 keeps the excerpt at 320.
    return std::string(utf8_char_prefix(trimmed, kExcerptChars - 1)) + "\u2026";
}

// Keeps the folded title so that sorting does not fold it again for every comparison.
struct RankedHit {
    DocumentationDocument const* document;
    double score;
    std::string folded_title;
};

}  // namespace

// For example, "Foo-bar, v2" gives "foo-bar" and "v2". Order and duplicates are kept; search
// removes the duplicates.
std::vector<std::string> tokenize(std::string_view query) {
    std::vector<std::string> tokens;
    std::u32string current;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(unicode_full_lower(encode_utf8(current)));
        current.clear();
    };
    for (char32_t c : decode_utf8(query)) {
        if (is_token_char(c)) {
            current.push_back(c);
        } else {
            flush();
        }
    }
    // Without this flush a token that reaches the end of the query would be lost.
    flush();
    return tokens;
}

// Categories and statuses pass when the document has one of those listed, but every listed tag
// must be on the document. Tags are compared without regard to ASCII case.
bool matches_filters(DocumentationDocument const& d, DocumentationSearchFilters const& filters) {
    auto contains = [](auto const& list, auto const& value) { return std::find(list.begin(), list.end(), value) != list.end(); };
    if (!filters.categories.empty() && !contains(filters.categories, d.category)) return false;
    if (!filters.statuses.empty() && !contains(filters.statuses, d.status)) return false;
    for (auto const& tag : filters.tags) {
        std::string const wanted = to_lower_ascii(tag);
        if (std::none_of(d.tags.begin(), d.tags.end(), [&](std::string const& t) { return to_lower_ascii(t) == wanted; }))
            return false;
    }
    return true;
}

DocResult<DocumentationSearchResponse> search(DocumentationScope const& scope, std::string_view query,
                                              DocumentationSearchFilters const& filters, std::uint64_t limit,
                                              std::uint64_t offset, ScanDeadline deadline) {
    auto const root = TRY(DocumentationRoot::from_workspace(scope.directory(), /*create=*/false));
    // A project without documentation is an empty result, not an error.
    if (!root.documentation_exists()) return DocumentationSearchResponse{};
    auto const scan = TRY(root.scan_documents(deadline));
    std::vector<std::string> tokens = tokenize(query);
    // Equal tokens must be adjacent for unique to drop them; otherwise a word typed twice would
    // score twice.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    std::vector<RankedHit> hits;
    for (auto const& d : scan.documents) {
        if (!matches_filters(d, filters)) continue;
        double const score = tokens.empty() ? 0 : score_of(d, tokens);
        // A query without tokens keeps every filtered document at score 0, which leaves the order
        // to title and path.
        if (!tokens.empty() && score == 0) continue;
        hits.push_back(RankedHit{&d, score, unicode_full_lower(d.title)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](RankedHit const& a, RankedHit const& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.folded_title != b.folded_title) return a.folded_title < b.folded_title;
        return a.document->relative_path < b.document->relative_path;
    });
    DocumentationSearchResponse response;
    response.total = hits.size();
    std::uint64_t const page = std::clamp<std::uint64_t>(limit, 1, kMaxPageSize);
    // Comparing i - offset, rather than i with offset + page, cannot overflow for a huge offset,
    // and i never falls below offset. An offset past the end gives no items but still the full
    // total.
    for (std::uint64_t i = offset; i < hits.size() && i - offset < page; ++i) {
        auto const& hit = hits[i];
        response.items.push_back(
            DocumentationSearchHit{static_cast<DocumentationDocumentSummary const&>(*hit.document),
                                   excerpt_of(*hit.document, tokens), hit.score});
    }
    return response;
}

DocResult<DocumentationSearchResponse> search_project(std::string_view project_path, std::string_view query,
                                                      std::uint64_t limit, ScanDeadline deadline) {
    DocumentationScope const scope{utf8_lossy(project_path), std::nullopt};
    return search(scope, query, DocumentationSearchFilters{}, limit, 0, deadline);
}


}  // namespace ravel::documentation
