/*
 * Reads and rewrites the engine's configuration as plain text, without an XML parser. find_element
 * locates an element's content as a byte span, gui_content narrows every later search to the panel
 * section, and child_text undoes escapes on what it finds there. read_gui_section gathers three of
 * the section's elements. with_gui_api_key splices an escaped key element into a copy of the text:
 * it replaces an existing one in either form, or inserts one before the section's closing tag.
 * Spans are offsets into the caller's text, so they hold only for that same text.
 */
#include "syncthing/gui_config.h"

#include <cstdint>

namespace korvanel::syncthing {

namespace {

// Half-open byte range into the searched text; begin == end means empty content, as for a
// self-closed element.
struct Span {
    std::size_t begin;  // first byte of the element's content
    std::size_t end;    // first byte after it
};

// The content of the first element `name` at or after `from` and before `limit`:
// "<name>…</name>", or "<name/>" with an empty content. The engine writes its
// configuration with Go's XML encoder: no attributes on these elements, no comments.
std::optional<Span> find_element(std::string_view text, std::string_view name, std::size_t from,
                                 std::size_t limit) {
    // Appended rather than "<" + name: GCC 12 wrongly warns (-Wrestrict) about a short
    // literal + std::string in optimised builds.
    std::string open = "<";
    open += name;
    // Each hit of "<name" is tested in turn, and a hit at or past limit ends the search. Example:
    // "<apikey>abc</apikey>" with name "apikey" gives after 7 and next '>'. The close tag is found
    // at 11, so the result is Span{8, 11}.
    for (std::size_t at = text.find(open, from); at != std::string_view::npos && at < limit;
         at = text.find(open, at + 1)) {
        std::size_t after = at + open.size();
        // Text that ends right after "<name" cannot hold an element.
        if (after >= text.size()) return std::nullopt;
        char next = text[after];
        if (next == '/' && text.compare(after, 2, "/>") == 0) return Span{after + 2, after + 2};
        if (next == '>') {
            std::string close = "</";
            close += name;
            close += '>';
            std::size_t end = text.find(close, after + 1);
            // A closing tag past limit means the element does not lie wholly inside the searched
            // range.
            if (end == std::string_view::npos || end > limit) return std::nullopt;
            return Span{after + 1, end};
        }
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
            // Attributes: the content starts after the tag ends.
            std::size_t tag_end = text.find('>', after);
            if (tag_end == std::string_view::npos || tag_end > limit) return std::nullopt;
            // A '/' just before '>' marks a self-closed element that carries attributes.
            if (text[tag_end - 1] == '/') return Span{tag_end + 1, tag_end + 1};
            std::string close = "</";
            close += name;
            close += '>';
            std::size_t end = text.find(close, tag_end + 1);
            if (end == std::string_view::npos || end > limit) return std::nullopt;
            return Span{tag_end + 1, end};
        }
        // Another element whose name merely begins with `name`.
    }
    return std::nullopt;
}

// The whole "<gui …>…</gui>" content. A self-closed panel element counts as unreadable:
// there is nothing in it to check or change.
std::optional<Span> gui_content(std::string_view config) {
    auto gui = find_element(config, "gui", 0, config.size());
    if (!gui || gui->begin == gui->end) return std::nullopt;
    return gui;
}

// Writes a code point as one to four UTF-8 bytes; unescape passes only values up to 0x10FFFF.
// Example: 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only an '&' with a ';' somewhere after it is tried as an entity; any other byte is
        // copied as it is.
        std::size_t semicolon = text[at] == '&' ? text.find(';', at) : std::string_view::npos;
        if (semicolon == std::string_view::npos) {
            out.push_back(text[at]);
            continue;
        }
        std::string_view entity = text.substr(at + 1, semicolon - at - 1);
        std::optional<std::uint32_t> code;
        if (entity == "amp") code = '&';
        else if (entity == "lt") code = '<';
        else if (entity == "gt") code = '>';
        else if (entity == "quot") code = '"';
        else if (entity == "apos") code = '\'';
        else if (entity.size() > 1 && entity.size() < 10 && entity[0] == '#') {
            // Entities shorter than ten characters leave room for at most eight digits, so value
            // cannot overflow 32 bits before the range check. Example: "#x41" reads the hex digits
            // "41" as 65, giving 'A'.
            bool hex = entity[1] == 'x';
            std::string_view digits = entity.substr(hex ? 2 : 1);
            std::uint32_t value = 0;
            bool valid = !digits.empty();
            for (char c : digits) {
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
                if (digit < 0) valid = false;
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
            }
            if (valid && value <= 0x10FFFF) code = value;
        }
        // An unknown or malformed entity keeps its '&' as text, and scanning resumes at the next
        // byte, so "&foo;" comes out unchanged.
        if (!code) {
            out.push_back(text[at]);
            continue;
        }
        append_utf8(out, *code);
        // Moves to the ';'; the loop's increment then steps to the byte after it.
        at = semicolon;
    }
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Quotes become numeric references, which unescape's numeric branch reads back.
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> child_text(std::string_view config, const Span& gui, std::string_view name) {
    // The search is confined to the panel section's content, so an element of the same name
    // elsewhere in the file is not found.
    auto element = find_element(config, name, gui.begin, gui.end);
    if (!element) return std::nullopt;
    return unescape(config.substr(element->begin, element->end - element->begin));
}

}  // namespace

std::optional<GuiSection> read_gui_section(std::string_view config) {
    auto gui = gui_content(config);
    if (!gui) return std::nullopt;
    return GuiSection{child_text(config, *gui, "user"), child_text(config, *gui, "password"),
                      child_text(config, *gui, "apikey")};
}

std::optional<std::string> with_gui_api_key(std::string_view config, std::string_view key) {
    auto gui = gui_content(config);
    if (!gui) return std::nullopt;
    // The key is escaped so that a '<' or '&' in it cannot break the surrounding markup.
    const std::string element = "<apikey>" + escape(key) + "</apikey>";
    std::string out(config);
    if (auto found = find_element(config, "apikey", gui->begin, gui->end)) {
        // Replace the whole element, whichever form it had.
        std::size_t start = config.rfind("<apikey", found->begin);
        std::size_t stop = found->end;
        // Nine is the length of "</apikey>". A self-closed element has no closing tag, and its
        // span already ends after "/>".
        if (config.compare(found->end, 9, "</apikey>") == 0) stop += 9;
        out.replace(start, stop - start, element);
    } else {
        // gui->end is where "</gui>" starts, so the new element becomes the section's last child.
        out.insert(gui->end, element);
    }
    return out;
}

}  // namespace korvanel::syncthing
