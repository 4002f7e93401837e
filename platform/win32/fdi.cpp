/*
 * Unpacks cabinet files through memory, file and notification callbacks supplied by the caller,
 * with zlib doing the inflating. FDICreate stores the callbacks in an FdiContext, which
 * FDIIsCabinet and FDICopy use and FDIDestroy releases. FDICopy opens the cabinet, and CopyEntries
 * then reads the header, folder and file records through Source and has FolderReader unpack the
 * files the caller accepts. A folder is one run of unpacked bytes, so files in ascending order
 * cost one pass, while a step back before the current block starts the folder again. Failures
 * travel up as FDIERROR values and end in the caller's ERF.
 */
#include "platform/win32/fdi.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSignature = 0x4643534D;  // "MSCF"
constexpr size_t kHeaderSize = 36;
constexpr size_t kFolderSize = 8;
constexpr size_t kFileSize = 16;
constexpr size_t kDataSize = 8;
// Largest unpacked size of a block and also the reach of deflate's history, so out_ and history_
// share it.
constexpr uint32_t kMaxBlock = 32768;
constexpr size_t kMaxName = 256;  // with its terminator
constexpr uint16_t kMaxHeaderReserve = 60000;

constexpr uint16_t kFlagPrevCabinet = 0x0001;
constexpr uint16_t kFlagNextCabinet = 0x0002;
constexpr uint16_t kFlagReservePresent = 0x0004;

// This value and the two above it are not folder indexes: they mark files that span cabinets.
constexpr uint16_t kFolderContinuedFromPrev = 0xFFFD;

constexpr uint16_t kCompressNone = 0;
constexpr uint16_t kCompressMszip = 1;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The cabinet format's block checksum: the bytes as little-endian 32-bit
// words XORed together; a tail of one to three bytes forms one more word
// with its bytes in reverse order.
uint32_t Checksum(const uint8_t* p, size_t n, uint32_t seed) {
    // The seed lets one sum continue over a second range. Each range forms its own tail word, so
    // the split between ranges matters when a length is not a multiple of four.
    uint32_t sum = seed;
    for (size_t words = n / 4; words > 0; --words, p += 4) sum ^= Get32(p);
    // For example, the tail bytes 01 02 03 give 0x010203, whereas Get32 would put the first byte
    // lowest.
    uint32_t tail = 0;
    switch (n % 4) {
        case 3:
            tail |= static_cast<uint32_t>(*p++) << 16;
            [[fallthrough]];
        case 2:
            tail |= static_cast<uint32_t>(*p++) << 8;
            [[fallthrough]];
        case 1:
            tail |= *p++;
            break;
        default:
            break;
    }
    return sum ^ tail;
}

}  // namespace

// Lives in memory from its own alloc callback. Once FDICreate has returned it, every callback is
// non-null, but erf may be null.
struct FdiContext {
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    ERF* erf;
};

namespace {

struct Failure {
    FDIERROR code;
};

// Also clears: FDIERROR_NONE sets fError to false, so a success wipes the record of an earlier
// failure.
void SetError(FdiContext* c, FDIERROR code) {
    if (c->erf == nullptr) return;
    c->erf->erfOper = code;
    c->erf->erfType = 0;
    c->erf->fError = code != FDIERROR_NONE;
}

// Reads the cabinet through the caller's callbacks, at absolute offsets.
class Source {
  public:
    Source(FdiContext* c, INT_PTR hf) : c_(c), hf_(hf) {}

    // Delivers all n bytes or fails, though the callback may supply them in several shorter reads.
    // The offset limit is the largest value of a 32-bit long, the type that seek takes on Windows.
    bool ReadAt(uint64_t offset, void* out, size_t n) {
        if (offset > 0x7FFFFFFF) return false;
        // Seeks only when the handle is not known to be at offset, so consecutive records and
        // blocks are read without a seek.
        if (offset != pos_ || !positioned_) {
            if (c_->seek(hf_, static_cast<long>(offset), SEEK_SET) != static_cast<long>(offset))
                return false;
            positioned_ = true;
        }
        pos_ = offset;
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            const UINT got = c_->read(hf_, p, static_cast<UINT>(n));
            if (got == 0 || got == static_cast<UINT>(-1) || got > n) {
                // How far the handle moved is now unknown, so the next call must seek even if its
                // offset equals pos_.
                positioned_ = false;
                return false;
            }
            p += got;
            n -= got;
            pos_ += got;
        }
        return true;
    }

    // A NUL-terminated text of at most kMaxName bytes with its terminator;
    // *offset moves past it.
    bool ReadText(uint64_t* offset, std::string* text) {
        text->clear();
        uint8_t chunk[64];
        // A chunk often runs past the NUL. *offset then advances only over the text and its
        // terminator, and the next ReadAt seeks back. A text of 255 bytes plus NUL fits; 256 bytes
        // without a NUL fail.
        while (text->size() < kMaxName) {
            const size_t want = std::min(sizeof chunk, kMaxName - text->size());
            size_t got = 0;
            // The text may end near the end of the file: read byte by byte there.
            if (!ReadAt(*offset, chunk, want)) {
                if (!ReadAt(*offset, chunk, 1)) return false;
                got = 1;
            } else {
                got = want;
            }
            const void* nul = std::memchr(chunk, 0, got);
            if (nul != nullptr) {
                const size_t len = static_cast<const uint8_t*>(nul) - chunk;
                text->append(reinterpret_cast<const char*>(chunk), len);
                *offset += len + 1;
                return true;
            }
            text->append(reinterpret_cast<const char*>(chunk), got);
            *offset += got;
        }
        return false;
    }

  private:
    FdiContext* c_;
    INT_PTR hf_;
    uint64_t pos_ = 0;
    bool positioned_ = false;
};

struct Header {
    uint32_t cbCabinet = 0;
    uint32_t coffFiles = 0;
    uint16_t cFolders = 0;
    uint16_t cFiles = 0;
    uint16_t flags = 0;
    uint16_t setID = 0;
    uint16_t iCabinet = 0;
    uint8_t cbCFFolder = 0;
    uint8_t cbCFData = 0;
    std::string nextCabinet;
    std::string nextDisk;
    // Known only after the optional reserve and texts have been walked, because their lengths
    // vary.
    uint64_t foldersOffset = 0;
};

struct Folder {
    uint32_t coffCabStart = 0;
    uint16_t cCFData = 0;
    uint16_t typeCompress = 0;
};

struct Entry {
    uint32_t cbFile = 0;
    // Counted in the folder's unpacked bytes, not in bytes of the cabinet.
    uint32_t uoffFolderStart = 0;
    uint16_t iFolder = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    uint16_t attribs = 0;
    std::string name;
};

// FDIERROR_NONE, or why the header could not be read.
FDIERROR ReadHeader(Source& src, Header* h) {
    uint8_t b[kHeaderSize];
    if (!src.ReadAt(0, b, sizeof b) || Get32(b) != kSignature) return FDIERROR_NOT_A_CABINET;
    if (b[25] != 1) return FDIERROR_UNKNOWN_CABINET_VERSION;
    h->cbCabinet = Get32(b + 8);
    h->coffFiles = Get32(b + 16);
    h->cFolders = Get16(b + 26);
    h->cFiles = Get16(b + 28);
    h->flags = Get16(b + 30);
    h->setID = Get16(b + 32);
    h->iCabinet = Get16(b + 34);
    uint64_t offset = kHeaderSize;
    if (h->flags & kFlagReservePresent) {
        uint8_t r[4];
        if (!src.ReadAt(offset, r, sizeof r)) return FDIERROR_CORRUPT_CABINET;
        const uint16_t cbCFHeader = Get16(r);
        if (cbCFHeader > kMaxHeaderReserve) return FDIERROR_CORRUPT_CABINET;
        h->cbCFFolder = r[2];
        h->cbCFData = r[3];
        // Skips the four size bytes and the header's reserve: with a reserve of 20 bytes, the next
        // part starts at 36 + 4 + 20 = 60.
        offset += sizeof r + cbCFHeader;
    }
    // These two texts are read just to move offset past them; without that, the next cabinet's
    // names and the folder records would be read from the wrong place.
    std::string ignored;
    if (h->flags & kFlagPrevCabinet) {
        if (!src.ReadText(&offset, &ignored) || !src.ReadText(&offset, &ignored))
            return FDIERROR_CORRUPT_CABINET;
    }
    if (h->flags & kFlagNextCabinet) {
        if (!src.ReadText(&offset, &h->nextCabinet) || !src.ReadText(&offset, &h->nextDisk))
            return FDIERROR_CORRUPT_CABINET;
    }
    h->foldersOffset = offset;
    return FDIERROR_NONE;
}

FDIERROR ReadFolders(Source& src, const Header& h, std::vector<Folder>* folders) {
    // The reserve lengthens every folder record, so it belongs in the stride: with 4 reserved
    // bytes, record 2 starts 24 bytes after foldersOffset.
    const size_t size = kFolderSize + h.cbCFFolder;
    std::vector<uint8_t> rec(size);
    folders->resize(h.cFolders);
    for (size_t i = 0; i < h.cFolders; ++i) {
        if (!src.ReadAt(h.foldersOffset + i * size, rec.data(), size))
            return FDIERROR_CORRUPT_CABINET;
        (*folders)[i].coffCabStart = Get32(rec.data());
        (*folders)[i].cCFData = Get16(rec.data() + 4);
        (*folders)[i].typeCompress = Get16(rec.data() + 6);
    }
    return FDIERROR_NONE;
}

FDIERROR ReadEntries(Source& src, const Header& h, std::vector<Entry>* entries) {
    uint64_t offset = h.coffFiles;
    entries->resize(h.cFiles);
    for (Entry& e : *entries) {
        uint8_t b[kFileSize];
        if (!src.ReadAt(offset, b, sizeof b)) return FDIERROR_CORRUPT_CABINET;
        offset += sizeof b;
        e.cbFile = Get32(b);
        e.uoffFolderStart = Get32(b + 4);
        e.iFolder = Get16(b + 8);
        e.date = Get16(b + 10);
        e.time = Get16(b + 12);
        e.attribs = Get16(b + 14);
        if (!src.ReadText(&offset, &e.name)) return FDIERROR_CORRUPT_CABINET;
        // Ordinary indexes are checked here, so Copy can index folders without a check. The
        // spanning marks pass, and CopyEntries must keep them away from Copy.
        if (e.iFolder < kFolderContinuedFromPrev && e.iFolder >= h.cFolders)
            return FDIERROR_CORRUPT_CABINET;
    }
    return FDIERROR_NONE;
}

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
    // Multiplied in 64 bits so that a product too large for the callback's ULONG is refused, not
    // cut to a smaller block.
    const uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes > 0xFFFFFFFFu) return Z_NULL;
    return static_cast<FdiContext*>(opaque)->alloc(static_cast<ULONG>(bytes));
}
void ZFree(voidpf opaque, voidpf p) {
    static_cast<FdiContext*>(opaque)->free(p);
}

// One folder's unpacked bytes, block by block, from its first block on.
class FolderReader {
  public:
    FolderReader(FdiContext* c, Source& src, const Header& h) : c_(c), src_(src), h_(h) {}
    ~FolderReader() {
        if (zInit_) inflateEnd(&z_);
        if (in_ != nullptr) c_->free(in_);
        if (out_ != nullptr) c_->free(out_);
        if (history_ != nullptr) c_->free(history_);
    }

    // in_ holds the largest packed block, as its length is a 16-bit field. If one allocation
    // fails, the destructor frees those that succeeded.
    FDIERROR Allocate() {
        in_ = static_cast<uint8_t*>(c_->alloc(65536));
        out_ = static_cast<uint8_t*>(c_->alloc(kMaxBlock));
        history_ = static_cast<uint8_t*>(c_->alloc(kMaxBlock));
        return in_ && out_ && history_ ? FDIERROR_NONE : FDIERROR_ALLOC_FAIL;
    }

    // Writes count bytes of folder index from offset on to hf (or nowhere
    // when hf is 0).
    FDIERROR Copy(const std::vector<Folder>& folders, uint16_t index, uint64_t offset,
                  uint64_t count, INT_PTR hf) {
        // The current block stays in out_, so the next file may start inside it without unpacking
        // again. Unpacking cannot run backwards, so an earlier offset needs a restart.
        if (index != folder_ || offset < blockStart_) {
            FDIERROR e = Restart(folders[index], index);
            if (e != FDIERROR_NONE) return e;
        }
        while (count > 0) {
            // Blocks before offset must still be unpacked, since later ones need them as history.
            // With 32768-byte blocks, offset 40000 and count 30000, block 0 is passed over, block
            // 1 gives 25536 bytes from position 7232, and block 2 gives the last 4464.
            while (offset >= blockStart_ + outLength_) {
                FDIERROR e = NextBlock();
                if (e != FDIERROR_NONE) return e;
            }
            const uint64_t at = offset - blockStart_;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outLength_ - at, count));
            if (hf != 0 && c_->write(hf, out_ + at, n) != n) return FDIERROR_TARGET_FILE;
            offset += n;
            count -= n;
        }
        return FDIERROR_NONE;
    }

  private:
    FDIERROR Restart(const Folder& f, uint16_t index) {
        folder_ = index;
        type_ = f.typeCompress & 0x000F;
        if (type_ != kCompressNone && type_ != kCompressMszip) {
            folder_ = -1;
            return FDIERROR_BAD_COMPR_TYPE;
        }
        // With blockStart_ and outLength_ both zero, no offset lies within the current block, so
        // Copy loads the first one. History is dropped because it does not carry over between
        // folders.
        next_ = f.coffCabStart;
        blocksLeft_ = f.cCFData;
        blockStart_ = 0;
        outLength_ = 0;
        historyLength_ = 0;
        if (type_ == kCompressMszip && !zInit_) {
            std::memset(&z_, 0, sizeof z_);
            z_.zalloc = ZAlloc;
            z_.zfree = ZFree;
            z_.opaque = c_;
            // Negative window bits select raw deflate, without a zlib header or checksum. The
            // stream is set up once and serves later folders too, as each block resets it.
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
                folder_ = -1;
                return FDIERROR_ALLOC_FAIL;
            }
            zInit_ = true;
        }
        return FDIERROR_NONE;
    }

    FDIERROR NextBlock() {
        // A reader that failed starts again from the folder's beginning.
        const FDIERROR e = ReadBlock();
        if (e != FDIERROR_NONE) folder_ = -1;
        return e;
    }

    FDIERROR ReadBlock() {
        if (blocksLeft_ == 0) return FDIERROR_CORRUPT_CABINET;
        // The block reserve's size is a single byte, so 255 more bytes cover the largest header.
        uint8_t head[kDataSize + 255];
        const size_t headSize = kDataSize + h_.cbCFData;
        if (!src_.ReadAt(next_, head, headSize)) return FDIERROR_CORRUPT_CABINET;
        const uint32_t csum = Get32(head);
        const uint16_t cbData = Get16(head + 4);
        const uint16_t cbUncomp = Get16(head + 6);
        if (cbUncomp == 0 || cbUncomp > kMaxBlock) return FDIERROR_CORRUPT_CABINET;
        if (!src_.ReadAt(next_ + headSize, in_, cbData)) return FDIERROR_CORRUPT_CABINET;
        // A stored checksum of 0 means the block carries none. The packed data is summed first,
        // and its result seeds the sum over the header after the checksum field: both lengths and
        // the reserve.
        if (csum != 0 && Checksum(head + 4, headSize - 4, Checksum(in_, cbData, 0)) != csum) {
            return FDIERROR_CORRUPT_CABINET;
        }
        next_ += headSize + cbData;
        --blocksLeft_;
        // outLength_ still holds the previous block's length here, so it must be added before it
        // is cleared.
        blockStart_ += outLength_;
        outLength_ = 0;
        if (type_ == kCompressNone) {
            if (cbData != cbUncomp) return FDIERROR_CORRUPT_CABINET;
            std::memcpy(out_, in_, cbData);
        } else {
            if (cbData < 2 || in_[0] != 'C' || in_[1] != 'K') return FDIERROR_MDI_FAIL;
            // Each block is a deflate stream of its own, but its matches may reach back into
            // earlier blocks. The reset forgets the window, so the history has to be set again
            // after it.
            if (inflateReset(&z_) != Z_OK) return FDIERROR_MDI_FAIL;
            if (historyLength_ > 0 && inflateSetDictionary(&z_, history_, historyLength_) != Z_OK)
                return FDIERROR_MDI_FAIL;
            z_.next_in = in_ + 2;
            z_.avail_in = cbData - 2u;
            z_.next_out = out_;
            // The whole buffer is offered, not just cbUncomp bytes, so that a block making more
            // than it declares shows up in the comparison of made.
            z_.avail_out = kMaxBlock;
            const int r = inflate(&z_, Z_FINISH);
            const uint32_t made = kMaxBlock - z_.avail_out;
            // A block is one deflate stream, or one flushed without its final
            // bit; either way it ends with its data and makes cbUncomp bytes.
            const bool ended =
                r == Z_STREAM_END || ((r == Z_OK || r == Z_BUF_ERROR) && z_.avail_in == 0);
            if (!ended || made != cbUncomp) return FDIERROR_MDI_FAIL;
        }
        outLength_ = cbUncomp;
        Remember(out_, cbUncomp);
        return FDIERROR_NONE;
    }

    // Keeps the last 32768 unpacked bytes: the next block's deflate history.
    void Remember(const uint8_t* p, uint32_t n) {
        if (n >= kMaxBlock) {
            std::memcpy(history_, p + n - kMaxBlock, kMaxBlock);
            historyLength_ = kMaxBlock;
            return;
        }
        // Drops just enough of the oldest bytes: with a full history and n = 1000, keep is 31768,
        // the kept bytes move down by 1000 and the length stays 32768. The ranges can overlap,
        // hence memmove.
        const uint32_t keep = std::min(historyLength_, kMaxBlock - n);
        std::memmove(history_, history_ + historyLength_ - keep, keep);
        std::memcpy(history_ + keep, p, n);
        historyLength_ = keep + n;
    }

    FdiContext* c_;
    Source& src_;
    const Header& h_;
    // -1 matches no index, so the next Copy restarts.
    int folder_ = -1;
    uint16_t type_ = 0;
    // Offset in the cabinet of the next block's header.
    uint64_t next_ = 0;
    uint32_t blocksLeft_ = 0;
    // Position of the block in out_ within the folder's unpacked bytes.
    uint64_t blockStart_ = 0;
    uint32_t outLength_ = 0;
    uint8_t* in_ = nullptr;
    uint8_t* out_ = nullptr;
    uint8_t* history_ = nullptr;
    uint32_t historyLength_ = 0;
    z_stream z_{};
    bool zInit_ = false;
};

// The whole copy of FDICopy once the cabinet is open.
FDIERROR CopyEntries(FdiContext* c, Source& src, const std::string& path, PFNFDINOTIFY notify,
                     void* user) {
    Header h;
    FDIERROR e = ReadHeader(src, &h);
    if (e != FDIERROR_NONE) return e;
    std::vector<Folder> folders;
    std::vector<Entry> entries;
    // All folder and file records are read before the first notification, so a damaged one fails
    // before the caller has created any file.
    if ((e = ReadFolders(src, h, &folders)) != FDIERROR_NONE) return e;
    if ((e = ReadEntries(src, h, &entries)) != FDIERROR_NONE) return e;

    std::string pathCopy = path;
    FDINOTIFICATION n{};
    n.pv = user;
    n.psz1 = h.nextCabinet.data();
    n.psz2 = h.nextDisk.data();
    n.psz3 = pathCopy.data();
    n.setID = h.setID;
    n.iCabinet = h.iCabinet;
    if (notify(fdintCABINET_INFO, &n) == -1) return FDIERROR_USER_ABORT;

    // Keeps references to src and h, so it must be declared after them to be destroyed first.
    FolderReader reader(c, src, h);
    if ((e = reader.Allocate()) != FDIERROR_NONE) return e;
    for (Entry& entry : entries) {
        n = FDINOTIFICATION{};
        n.pv = user;
        n.psz1 = entry.name.data();
        n.cb = static_cast<long>(entry.cbFile);
        n.date = entry.date;
        n.time = entry.time;
        n.attribs = entry.attribs;
        n.iFolder = entry.iFolder;
        n.setID = h.setID;
        n.iCabinet = h.iCabinet;
        // Part of such a file's data lies in another cabinet, so it is reported and not unpacked.
        if (entry.iFolder >= kFolderContinuedFromPrev) {
            if (notify(fdintPARTIAL_FILE, &n) == -1) return FDIERROR_USER_ABORT;
            continue;
        }
        const INT_PTR hf = notify(fdintCOPY_FILE, &n);
        if (hf == -1) return FDIERROR_USER_ABORT;
        // The caller declined this file. Nothing is unpacked now; Copy passes over its blocks if a
        // later file needs them.
        if (hf == 0) continue;
        e = reader.Copy(folders, entry.iFolder, entry.uoffFolderStart, entry.cbFile, hf);
        if (e != FDIERROR_NONE) {
            // The closing notification is not sent for a failed file, so its handle is closed
            // here.
            c->close(hf);
            return e;
        }
        n.hf = hf;
        // In this notification cb no longer carries the size but tells whether the file is marked
        // to be run after extraction.
        n.cb = (entry.attribs & _A_EXEC) ? 1 : 0;
        const INT_PTR closed = notify(fdintCLOSE_FILE_INFO, &n);
        if (closed == 0 || closed == -1) return FDIERROR_USER_ABORT;
    }
    return FDIERROR_NONE;
}

}  // namespace

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread,
               PFNWRITE pfnwrite, PFNCLOSE pfnclose, PFNSEEK pfnseek, int, ERF* perf) {
    // Built on the stack first so that errors can reach perf before any memory has been obtained.
    FdiContext probe{pfnalloc, pfnfree, pfnopen, pfnread, pfnwrite, pfnclose, pfnseek, perf};
    if (!pfnalloc || !pfnfree || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
        SetError(&probe, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    void* memory = pfnalloc(sizeof(FdiContext));
    if (memory == nullptr) {
        SetError(&probe, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    auto* c = new (memory) FdiContext(probe);
    SetError(c, FDIERROR_NONE);
    return c;
}

BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* info) {
    auto* c = static_cast<FdiContext*>(hfdi);
    if (c == nullptr || info == nullptr) return FALSE;
    Source src(c, hf);
    Header h;
    const FDIERROR e = ReadHeader(src, &h);
    if (e != FDIERROR_NONE) {
        // A file that is no cabinet is an answer, not an error: the result is FALSE with the error
        // record cleared. In either case info is left untouched and hf stays open.
        SetError(c, e == FDIERROR_NOT_A_CABINET ? FDIERROR_NONE : e);
        return FALSE;
    }
    info->cbCabinet = static_cast<long>(h.cbCabinet);
    info->cFolders = h.cFolders;
    info->cFiles = h.cFiles;
    info->setID = h.setID;
    info->iCabinet = h.iCabinet;
    info->fReserve = (h.flags & kFlagReservePresent) ? TRUE : FALSE;
    info->hasprev = (h.flags & kFlagPrevCabinet) ? TRUE : FALSE;
    info->hasnext = (h.flags & kFlagNextCabinet) ? TRUE : FALSE;
    return TRUE;
}

BOOL FDICopy(HFDI hfdi, char* cabinet_name, char* cabinet_path, int, PFNFDINOTIFY notify, void*,
             void* user) {
    auto* c = static_cast<FdiContext*>(hfdi);
    if (c == nullptr || cabinet_name == nullptr || notify == nullptr) return FALSE;
    const std::string path = cabinet_path != nullptr ? cabinet_path : "";
    // The two are joined as they stand, so a path has to bring its own trailing separator.
    std::string full = path + cabinet_name;
    const INT_PTR hf = c->open(full.data(), _O_BINARY | _O_RDONLY | _O_SEQUENTIAL, 0);
    if (hf == -1) {
        SetError(c, FDIERROR_CABINET_NOT_FOUND);
        return FALSE;
    }
    Source src(c, hf);
    const FDIERROR e = CopyEntries(c, src, path, notify, user);
    c->close(hf);
    // Recorded on success too, which clears the error of an earlier call.
    SetError(c, e);
    return e == FDIERROR_NONE ? TRUE : FALSE;
}

BOOL FDIDestroy(HFDI hfdi) {
    auto* c = static_cast<FdiContext*>(hfdi);
    if (c == nullptr) return FALSE;
    // Copied out first, because the pointer lies in the memory it is about to free.
    PFNFREE release = c->free;
    c->~FdiContext();
    release(c);
    return TRUE;
}
