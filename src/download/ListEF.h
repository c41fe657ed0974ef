// The elementary files of one card download: which files the receiver wants (the file-list
// string), which are hashed and signed, what was read, and the download image made of them —
// records of file identifier, kind, big-endian length and value; the kind is 00 data / 01
// signature for the master file and DF Tachograph, 02 / 03 for DF Tachograph_G2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tal::download {

// The application an EF belongs to (the master file's EFs count with the first).
enum TCardApplication : std::uint8_t { caTachograph = 0, caTachographG2 = 1 };

struct TEFFile {
    std::uint16_t FFileId = 0;
    TCardApplication FApplication = caTachograph;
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
    int Add(std::uint16_t fileId, bool isSigned, TCardApplication application = caTachograph);
    TEFFile& Item(int index) { return *FItems.at(static_cast<std::size_t>(index)); }
    int Count() const { return static_cast<int>(FItems.size()); }
    // Entries go from the last to the first.
    void Clear();
    // The first entry of the application with the identifier, or null.
    TEFFile* FindFile(std::uint16_t fileId, TCardApplication application = caTachograph);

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
