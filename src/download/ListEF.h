// The elementary files of one card download: which files the receiver wants (the file-list
// string), which are hashed and signed, what was read, and the download image made of them —
// records of file identifier, 00 data / 01 signature, big-endian length and value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tal::download {

struct TEFFile {
    std::uint16_t FFileId = 0;
    std::uint16_t FLength = 0;
    bool FDataRead = false;
    bool FSignatureRead = false;
    bool FSigned = false;
    std::vector<std::uint8_t> FData;
    std::vector<std::uint8_t> FSignature;
};

class TListEF {
public:
    TListEF() = default;
    TListEF(const TListEF&) = delete;
    TListEF& operator=(const TListEF&) = delete;
    ~TListEF() { Clear(); }

    int Add(std::unique_ptr<TEFFile> file);
    int Add(std::uint16_t fileId, bool isSigned);
    TEFFile& Item(int index) { return *FItems.at(static_cast<std::size_t>(index)); }
    int Count() const { return static_cast<int>(FItems.size()); }
    // Entries go from the last to the first.
    void Clear();
    // The first entry with the identifier, or null.
    TEFFile* FindFile(std::uint16_t fileId);

    // Appends the entries of a file-list string: decimal numbers separated by ";", a positive
    // one for a signed file, a negative one (or 0) for an unsigned one, the identifier being the
    // low 16 bits of the absolute value; empty and malformed items are skipped.
    void AddFileList(const std::string& fileList);
    // Appends the download image: a data record for every file read, in list order, each
    // followed by its signature record when the signature was read.
    void WriteImage(std::vector<std::uint8_t>& stream) const;

private:
    std::vector<std::unique_ptr<TEFFile>> FItems;
};

} // namespace tal::download
