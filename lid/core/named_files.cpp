/*
 * Keeps sound bytes in process-wide memory, with no locking here. Named files sit in one deque of
 * shared pointers that storing, finding and deleting search from the front. The FIFO is a plain
 * string, consumed two bytes at a time, and taking a sample may report its level through theSP.
 */
#include "lid/core/named_files.h"

#include <deque>

#include "lid/core/lpcp.h"

str fifo_file;
int fifo_low_threshold = 0;
int fifo_high_threshold = 0;

namespace {

// The chain, newest first.
std::deque<std::shared_ptr<LidFile>>& chain() {
    static std::deque<std::shared_ptr<LidFile>> files;
    return files;
}

}  // namespace

int LidFile::Read() {
    if (position >= content.length()) return 0;
    return static_cast<unsigned char>(content[position++]);
}

std::shared_ptr<LidFile> LidFile::GetFile(const str& name) {
    for (const auto& file : chain())
        if (file->name == name) return file;
    return nullptr;
}

int LidFile::total_bytes() {
    int total = 0;
    for (const auto& file : chain()) total += file->content.length();
    return total;
}

bool LidFile::Store(const str& name, const str& bytes) {
    // Compares with the room left rather than adding the lengths, so the sum cannot overflow.
    if (bytes.length() > max_total_bytes - total_bytes()) return false;
    std::shared_ptr<LidFile> file = GetFile(name);
    if (!file) {
        if (static_cast<int>(chain().size()) >= max_files) return false;
        file = std::make_shared<LidFile>(name);
        chain().push_front(file);
    }
    file->content += bytes;
    return true;
}

bool LidFile::Delete(const str& name) {
    auto& files = chain();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if ((*it)->name != name) continue;
        files.erase(it);
        return true;
    }
    return false;
}

void LidFile::clear_all() { chain().clear(); }

bool fifo_take_sample(short& sample) {
    const int n = fifo_file.length();
    if (n < 2) return false;
    const unsigned low = static_cast<unsigned char>(fifo_file[0]);
    const unsigned high = static_cast<unsigned char>(fifo_file[1]);
    // Bytes 0xFE 0xFF give 0xFFFE, which is sample -2.
    sample = static_cast<short>(static_cast<uint16_t>(low | high << 8));
    fifo_file = fifo_file.substr(2, -1);
    // Only the sample that crosses the mark reports: with a mark of 100, going from 100 to 98
    // does, 98 to 96 does not.
    if (n - 2 < fifo_low_threshold && n >= fifo_low_threshold) theSP.fifo_status(n - 2);
    return true;
}
