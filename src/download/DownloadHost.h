// What a card download procedure reports to the thread that runs it, and how it learns that it
// must stop.
#pragma once

#include <stdexcept>
#include <string>

namespace tal::download {

class IDownloadHost {
public:
    virtual ~IDownloadHost() = default;
    virtual void Log(const std::string& message) = 0;
    // Bytes of file content received from the card (the progress).
    virtual void BytesRead(int count) = 0;
    virtual bool Terminated() const = 0;
};

// A download that cannot be completed: the card answered an error word, a signature could not
// be computed, a file is not what its application says. The message says what, in the words of
// the log.
class EDownloadFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tal::download
