/*
 * Holds the files of one card download in the order they were added, which is also the order of
 * their records in the image. A file-list string becomes entries that carry only an identifier and
 * the signed flag; data, signature and read flags are filled in place afterwards. Building the
 * image relies on those flags alone, so an entry never read leaves no trace in it.
 */
#include "download/ListEF.h"

#include "tacho/ImageRecords.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

namespace tal::download {

namespace {

// A signed 32-bit decimal integer with optional leading blanks and sign, nothing else.
std::optional<std::int32_t> ParseItem(const std::string& item) {
    std::size_t i = 0;
    while (i < item.size() && (item[i] == ' ' || item[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) {
        negative = item[i] == '-';
        ++i;
    }
    // Blanks or a sign alone are no number.
    if (i == item.size()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (; i < item.size(); ++i) {
        // The cast matters: isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(item[i]))) {
            return std::nullopt;
        }
        value = value * 10 + (item[i] - '0');
        // Checked at each digit, so a long item cannot overflow 64 bits. 2147483648 passes here
        // because it is the magnitude of INT32_MIN; without a minus sign it is refused below.
        if (value > std::int64_t{INT32_MAX} + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

int TListEF::Add(std::unique_ptr<TEFFile> file) {
    // Entries are held by pointer, so one obtained from FindFile stays valid while the list grows,
    // until Clear.
    FItems.push_back(std::move(file));
    return Count() - 1;
}

int TListEF::Add(std::uint16_t fileId, bool isSigned, TCardApplication application) {
    auto file = std::make_unique<TEFFile>();
    file->FFileId = fileId;
    file->FApplication = application;
    file->FSigned = isSigned;
    return Add(std::move(file));
}

void TListEF::Clear() {
    while (!FItems.empty()) {
        FItems.pop_back();
    }
}

TEFFile* TListEF::FindFile(std::uint16_t fileId, TCardApplication application) {
    for (const auto& file : FItems) {
        if (file->FFileId == fileId && file->FApplication == application) {
            return file.get();
        }
    }
    return nullptr;
}

void TListEF::AddFileList(const std::string& fileList) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = fileList.find(';', start);
        const std::string item =
            fileList.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) {
            if (const auto value = ParseItem(item)) {
                // Widened first, since INT32_MIN has no positive 32-bit counterpart. "1312" gives
                // 0x0520 signed, "-1282" gives 0x0502 unsigned. Repeated identifiers are each
                // added.
                const std::int64_t magnitude = std::llabs(std::int64_t{*value});
                Add(static_cast<std::uint16_t>(magnitude & 0xFFFF), *value > 0);
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

void TListEF::WriteImage(std::vector<std::uint8_t>& stream) const {
    for (const auto& file : FItems) {
        if (!file->FDataRead) {
            continue;
        }
        // Appendix bytes: 00/01 in the first application, 02/03 in the second.
        const auto dataKind = static_cast<std::uint8_t>(2 * file->FApplication);
        // The header states FLength while the bytes come from FData: the two must agree, or the
        // records after this one are misread.
        tacho::AppendImageRecordHeader(stream, file->FFileId, dataKind, file->FLength);
        stream.insert(stream.end(), file->FData.begin(), file->FData.end());
        if (file->FSignatureRead) {
            tacho::AppendImageRecordHeader(stream, file->FFileId, static_cast<std::uint8_t>(dataKind + 1),
                               static_cast<std::uint16_t>(file->FSignature.size()));
            stream.insert(stream.end(), file->FSignature.begin(), file->FSignature.end());
        }
    }
}

} // namespace tal::download
