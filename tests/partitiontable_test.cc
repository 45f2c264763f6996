// The partition-table reader over disks that sfdisk and fdisk partitioned
// and mkntfs formatted, judged by what sfdisk -d (or fdisk -l) lists for the
// same file; then over copies of such disks with one fault written in, for
// the tables no tool writes. Every read the reader asks for is checked to
// lie on the disk.
#include "imagereader/partitiontable.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "little_endian.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using winsvc::Partition;
using winsvc::PartitionScheme;
using winsvc::PartitionTable;

// The constants are 64-bit, so products such as 2 * TiB, which is 2^41, keep their value.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t TiB = std::uint64_t{1} << 40;
// Compared as exact text with what formatGuid returns, so the upper case matters.
constexpr const char* basicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* efiSystemType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// --- The disk, a file read through the callback -------------------------

struct FileDisk {
    int fd = -1;
    std::uint64_t size = 0;
    // Counts the bytes pread delivered, not those asked for, so a read cut short by mostPerRead
    // adds only its own share.
    std::uint64_t bytesRead = 0;
    // Counts each call, including those made to fail. The counters are never reset, so a test
    // takes a new FileDisk for each read of a table.
    unsigned reads = 0;
    unsigned failingRead = 0;  // the read (from 1) from which every read fails; 0: none
    std::size_t mostPerRead = 0;  // a read returns at most this many bytes; 0: all asked
    // Stays true once set. It is judged against size, which a test may claim to be larger than the
    // file itself.
    bool askedPastEnd = false;
};

// Returns what pread returns: the number of bytes, 0 at the end of the file, -1 on an error. A
// short count is a valid answer, and the reader has to ask again for the rest.
long long readFileDisk(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& disk = *static_cast<FileDisk*>(context);
    ++disk.reads;
    // The first test keeps disk.size - offset from wrapping below zero, and comparing by
    // subtraction avoids an overflow in offset + length. It looks at the length asked for, so it
    // has to come before mostPerRead shortens it.
    if (offset > disk.size || length > disk.size - offset) disk.askedPastEnd = true;
    // The count already includes this call, so failingRead 1 fails the very first read. Later
    // reads fail too, so a retry cannot hide the failure.
    if (disk.failingRead != 0 && disk.reads >= disk.failingRead) return -1;
    if (disk.mostPerRead != 0) length = std::min(length, disk.mostPerRead);
    const ssize_t n = ::pread(disk.fd, buffer, length, static_cast<off_t>(offset));
    if (n > 0) disk.bytesRead += static_cast<std::uint64_t>(n);
    return n;
}

// What sfdisk or fdisk lists for a partition, in sectors.
struct Listed {
    unsigned number;
    std::uint64_t start;
    std::uint64_t sectors;
    std::string type;  // MBR: hex without leading zeros; GPT: the type GUID
};

// Without the cast the stream would print the byte as a character. Type 0x07 gives "7" and 0x83
// gives "83", the form sfdisk lists.
std::string hexType(unsigned char type) {
    std::ostringstream text;
    text << std::hex << static_cast<unsigned>(type);
    return text.str();
}

// An mbrType of 0 is taken to mean a GPT partition, because 0 marks an unused slot in an MBR.
std::string typeOf(const Partition& partition) {
    return partition.mbrType != 0 ? hexType(partition.mbrType) : winsvc::formatGuid(partition.gptType);
}

// A sparse file in a temporary directory of its own, partitioned by the tools.
struct DiskImage {
    fs::path root;
    fs::path path;
    std::uint64_t size = 0;

    explicit DiskImage(std::uint64_t bytes) : size(bytes) {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string, which
        // then holds the directory's real name.
        std::string pattern = (fs::temp_directory_path() / "kestrane-parts-XXXXXX").string();
        // On failure both root and path stay empty: the tests check path before going on, and the
        // destructor then has nothing to remove.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root = pattern;
        path = root / "disk";
        const fixture::ProgramRun run =
            fixture::runProgram({{"truncate", "-s", std::to_string(bytes), path.string()}, {}, "", 60000, false, true});
        // An empty path tells the test that there is no disk. root keeps its value, so the
        // directory is still removed.
        if (run.status != 0) path.clear();
    }
    ~DiskImage() {
        // With an error code remove_all reports a failure instead of throwing out of the
        // destructor.
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    // A copy would remove the same directory on its destruction, while the other object may still
    // be using it.
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // Runs `tool` (sfdisk or fdisk) on the disk with `script` on its input;
    // returns its output, or nullopt when it fails.
    std::optional<std::string> run(const std::vector<std::string>& toolAndOptions, const std::string& script) const {
        // The script becomes $0 and the tool with its arguments becomes "$@", so the shell
        // interprets nothing inside them, and printf takes the script as data, not as its format.
        // The pipeline's status is that of its last command, the tool, and 2>&1 puts the tool's
        // error messages into the output.
        std::vector<std::string> arguments{"sh", "-c", "printf '%s' \"$0\" | \"$@\" 2>&1", script};
        arguments.insert(arguments.end(), toolAndOptions.begin(), toolAndOptions.end());
        arguments.push_back(path.string());
        const fixture::ProgramRun result = fixture::runProgram({arguments, {}, "", 60000, false, false});
        if (result.status != 0) {
            // ADD_FAILURE can be used in a function that returns a value, where FAIL cannot. It
            // marks the test as failed even when the caller replaces the nullopt by an empty
            // string, as listedBySfdisk does.
            ADD_FAILURE() << toolAndOptions.front() << " failed: " << result.output;
            return std::nullopt;
        }
        return result.output;
    }

    // Both long options turn off dealings with the kernel over a block device in use; the disk
    // here is a plain file.
    bool partition(const std::string& script) const {
        return run({fixture::findTool("sfdisk"), "-q", "--no-reread", "--no-tell-kernel"}, script).has_value();
    }

    // The partitions as `sfdisk -d` lists them ("<path>N : start=S, size=Z, type=T[, ...]").
    std::vector<Listed> listedBySfdisk() const {
        std::vector<Listed> listed;
        const auto output = run({fixture::findTool("sfdisk"), "-d"}, "");
        std::istringstream lines(output.value_or(""));
        const std::string stem = path.string();
        for (std::string line; std::getline(lines, line);) {
            // Skips the header lines, such as "label:" and "device:", which do not begin with the
            // path.
            if (line.rfind(stem, 0) != 0) continue;
            // stoul reads the digits right after the path and stops at the space. This relies on
            // the file name ending in a letter: after a name ending in a digit sfdisk puts a "p"
            // before the number, and stoul would throw.
            Listed entry{static_cast<unsigned>(std::stoul(line.substr(stem.size()))), 0, 0, ""};
            std::string rest = line.substr(line.find(" : ") + 3);
            // With the commas gone, splitting at white space yields one field at a time and no
            // value carries a trailing comma.
            std::replace(rest.begin(), rest.end(), ',', ' ');
            std::istringstream fields(rest);
            for (std::string field; fields >> field;) {
                // sfdisk pads its numbers, so "start=        2048" arrives as two tokens. They are
                // joined to "start=2048" here, and the tests below then handle padded and unpadded
                // values alike.
                if (field == "start=" || field == "size=") {
                    std::string value;
                    fields >> value;
                    field += value;
                }
                if (field.rfind("start=", 0) == 0) entry.start = std::stoull(field.substr(6));
                if (field.rfind("size=", 0) == 0) entry.sectors = std::stoull(field.substr(5));
                if (field.rfind("type=", 0) == 0) entry.type = field.substr(5);
            }
            listed.push_back(entry);
        }
        return listed;
    }

    // Writes `bytes` at `offset`.
    void write(std::uint64_t offset, const std::vector<unsigned char>& bytes) const {
        // Opened without O_TRUNC, so that everything outside the written bytes stays as the tools
        // left it.
        const int fd = ::open(path.c_str(), O_WRONLY);
        // ASSERT returns from this method only; the calling test goes on, with the failure
        // recorded.
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Uses EXPECT, as ASSERT cannot return a value. After a failed or short read the vector still
    // has its full length, with zeros where nothing was read, so callers can index it.
    std::vector<unsigned char> bytesAt(std::uint64_t offset, std::size_t length) const {
        std::vector<unsigned char> bytes(length);
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        ::close(fd);
        return bytes;
    }
};

// Reads the table of `image` through the callback as set up in `disk`
// (whose fd and size it fills in); nullopt when the reader says it failed.
std::optional<PartitionTable> readTable(const DiskImage& image, FileDisk& disk, std::uint32_t sectorSize = 512,
                                        std::optional<std::uint64_t> claimedSize = std::nullopt) {
    disk.fd = ::open(image.path.c_str(), O_RDONLY);
    EXPECT_GE(disk.fd, 0);
    // claimedSize makes the reader believe in a disk longer or shorter than the file; the
    // past-the-end check then works with the claimed size as well.
    disk.size = claimedSize.value_or(image.size);
    PartitionTable table;
    // The table starts out with a wrong scheme and a partition that does not exist, so a reader
    // that leaves its output untouched is noticed.
    table.scheme = PartitionScheme::damagedGpt;
    table.partitions.push_back(Partition{99, 1, 1, 1, {}, false});  // what a failed read must not leave
    const bool read = winsvc::readPartitionTable(readFileDisk, &disk, disk.size, sectorSize, table);
    ::close(disk.fd);
    EXPECT_FALSE(disk.askedPastEnd) << "the reader asked for bytes past the disk's end";
    // A failed read has to leave an empty table of scheme none, never a part of what was found
    // before the failure.
    if (!read) {
        EXPECT_EQ(table.scheme, PartitionScheme::none);
        EXPECT_TRUE(table.partitions.empty());
        return std::nullopt;
    }
    // Holds for every table read in these tests: a partition has at least one byte and lies on the
    // disk. The length is compared with the space after the offset because offset + length could
    // overflow.
    for (const Partition& partition : table.partitions) {
        EXPECT_GT(partition.length, 0u);
        EXPECT_LE(partition.offset, disk.size);
        EXPECT_LE(partition.length, disk.size - partition.offset);
    }
    return table;
}

// For tables just as a tool wrote them: nothing may be clipped, and the order has to be the tool's
// too. The list is in sectors and the table in bytes, hence the factor; sector 2048 of 512 bytes
// is offset 1048576.
void expectAsListed(const PartitionTable& table, const std::vector<Listed>& listed, std::uint64_t sectorSize) {
    // Returns before the loop when the counts differ, so the loop does not index past the shorter
    // list.
    ASSERT_EQ(table.partitions.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(listed[i].number));
        EXPECT_EQ(table.partitions[i].number, listed[i].number);
        EXPECT_EQ(table.partitions[i].offset, listed[i].start * sectorSize);
        EXPECT_EQ(table.partitions[i].length, listed[i].sectors * sectorSize);
        EXPECT_EQ(typeOf(table.partitions[i]), listed[i].type);
        EXPECT_FALSE(table.partitions[i].clipped);
    }
}

// The tests need sfdisk and fdisk (Debian package fdisk) and mkntfs (ntfs-3g):
// they skip without them, and fail instead under CI.
class PartitionTableReader : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "fdisk", "mkntfs", "truncate"}) {
            if (!fixture::findTool(tool).empty()) continue;
            const std::string why = std::string(tool) + " not found (Debian packages fdisk, ntfs-3g, coreutils)";
            // FAIL and GTEST_SKIP both return from SetUp, and either one keeps googletest from
            // running the test's body.
            if (std::getenv("CI") != nullptr) FAIL() << why;
            GTEST_SKIP() << why;
        }
    }
};

// --- Disks as the tools write them --------------------------------------

struct Layout {
    const char* name;
    std::uint64_t diskSize;
    const char* script;  // sfdisk's input
    PartitionScheme scheme;
    // Upper limit for the bytes delivered in one read of the table, which shows that the reader
    // leaves the partitions' contents alone.
    std::uint64_t mostBytesRead;
};

// An sfdisk line gives start, size and type, and an empty field takes the default; lines after an
// extended partition of type 5 make logical ones. 2048 bytes are four sectors: the MBR and up to
// three extended boot records. One GPT copy with 128 entries of 128 bytes takes 16896 bytes and
// the MBR 512, which fits into 32 KiB, whereas both copies come to 34304 and do not. 2 TiB is 2^32
// sectors of 512 bytes, so sector numbers there reach the top of 32 bits.
const Layout layouts[] = {
    {"MBR: two primaries, then an extended partition with two logical ones", 64 * MiB,
     "label: dos\n,8M,7\n,16M,83\n,,5\n,4M,83\n,4M,7\n", PartitionScheme::mbr, 2048},
    {"MBR: the extended partition first with three logical ones, a primary after, slots 3 and 4 unused", 64 * MiB,
     "label: dos\n1 : start=2048, size=61440, type=f\n2 : start=63488, size=16384, type=7\n"
     "5 : start=4096, size=8192, type=83\n6 : start=14336, size=8192, type=7\n7 : start=24576, size=8192, type=7\n",
     PartitionScheme::mbr, 2048},
    {"MBR on a sparse 2 TiB disk, a logical partition reaching its end", 2 * TiB,
     "label: dos\n,100M,7\n,,5\n,1G,83\n,+,7\n", PartitionScheme::mbr, 2048},
    {"GPT: the EFI system partition, Microsoft's reserved partition, then the Windows volume", 64 * MiB,
     "label: gpt\n,8M,U\n,4M,E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
     PartitionScheme::gpt, 32 * 1024},
    {"GPT: entries 2 and 3 unused, the Windows volume in entry 4", 64 * MiB,
     "label: gpt\n1 : start=2048, size=16384, type=U\n4 : start=18432, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
     PartitionScheme::gpt, 32 * 1024},
    {"GPT on a sparse 2 TiB disk, the Windows volume last", 2 * TiB,
     "label: gpt\n,100M,U\n,16M,L\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n", PartitionScheme::gpt, 32 * 1024},
};

TEST_F(PartitionTableReader, ReadsWhatSfdiskWroteAndListsAndOnlyTheTablesSectors) {
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        DiskImage image(layout.diskSize);
        ASSERT_FALSE(image.path.empty());
        ASSERT_TRUE(image.partition(layout.script));
        const std::vector<Listed> listed = image.listedBySfdisk();
        // Without this, a listing that could not be parsed would match an empty table.
        ASSERT_GE(listed.size(), 2u);
        FileDisk disk;
        const auto table = readTable(image, disk);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->scheme, layout.scheme);
        EXPECT_FALSE(table->fromBackupGpt);
        expectAsListed(*table, listed, 512);
        EXPECT_LE(disk.bytesRead, layout.mostBytesRead);
        // The same through a callback that gives 100 bytes at a time.
        FileDisk trickling;
        // A 512-byte sector now takes at least six reads, so a reader that took the first short
        // count for the whole sector, or for a failure, would not get the same table.
        trickling.mostPerRead = 100;
        const auto again = readTable(image, trickling);
        ASSERT_TRUE(again.has_value());
        expectAsListed(*again, listed, 512);
    }
}

TEST_F(PartitionTableReader, ReadsAGptOf4096ByteSectorsAsFdiskListsIt) {
    DiskImage image(64 * MiB);
    ASSERT_FALSE(image.path.empty());
    // fdisk's dialogue: a GPT, an 8 MiB EFI system partition, the rest Linux.
    ASSERT_TRUE(image.run({fixture::findTool("fdisk"), "-b", "4096"}, "g\nn\n\n\n+8M\nt\n1\nn\n\n\n\nw\n").has_value());
    // The -o option fixes the columns and their order, which the extraction below depends on. With
    // -b 4096 the start and length are in units of 4096 bytes.
    const auto output = image.run({fixture::findTool("fdisk"), "-b", "4096", "-l", "-o", "Device,Start,Sectors,Type-UUID"}, "");
    std::vector<Listed> listed;
    std::istringstream lines(output.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(image.path.string(), 0) != 0) continue;
        std::istringstream fields(line.substr(image.path.string().size()));
        Listed entry{};
        // The rest of the line begins with the partition's number, as the path has been cut off;
        // each extraction stops at the next space.
        fields >> entry.number >> entry.start >> entry.sectors >> entry.type;
        listed.push_back(entry);
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].type, efiSystemType);
    FileDisk disk;
    const auto table = readTable(image, disk, 4096);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->scheme, PartitionScheme::gpt);
    expectAsListed(*table, listed, 4096);
    // Read as 512-byte sectors, the header is not at LBA 1, and the backup not at the last LBA.
    FileDisk asSmallSectors;
    const auto misread = readTable(image, asSmallSectors, 512);
    ASSERT_TRUE(misread.has_value());
    // The protective MBR sits in sector 0 whatever the sector size, so the disk still says it is
    // GPT while neither header is found. That counts as a damaged table, not as a failed read.
    EXPECT_EQ(misread->scheme, PartitionScheme::damagedGpt);
    EXPECT_TRUE(misread->partitions.empty());
}

TEST_F(PartitionTableReader, ABareNtfsVolumeHasNoTableThoughItsBootSectorEndsIn55AA) {
    DiskImage image(16 * MiB);
    ASSERT_FALSE(image.path.empty());
    ASSERT_EQ(fixture::makeNtfsImage(image.path, 16), "");
    const std::vector<unsigned char> bootSector = image.bytesAt(0, 512);
    // Makes sure of the premise: a boot sector without the 55 AA signature could be told from an
    // MBR by that alone, and the test would prove little.
    ASSERT_EQ(bootSector[510], 0x55);
    ASSERT_EQ(bootSector[511], 0xAA);
    FileDisk disk;
    const auto table = readTable(image, disk);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->scheme, PartitionScheme::none);
    EXPECT_TRUE(table->partitions.empty());

    // A blank disk, and one shorter than a sector, have none either.
    for (const std::uint64_t size : {16 * MiB, std::uint64_t{300}}) {
        DiskImage blank(size);
        ASSERT_FALSE(blank.path.empty());
        FileDisk blankDisk;
        const auto none = readTable(blank, blankDisk);
        ASSERT_TRUE(none.has_value());
        EXPECT_EQ(none->scheme, PartitionScheme::none);
        EXPECT_TRUE(none->partitions.empty());
    }
}

// --- Faults written into a tool-made GPT --------------------------------

// CRC-32 (IEEE 802.3, reflected), bit by bit; checked below against what sfdisk wrote.
std::uint32_t crc32Of(const std::vector<unsigned char>& bytes) {
    // The register starts as all ones and is inverted at the end, so an empty input gives 0.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // The lowest bit goes first: it is shifted out, and if it was 1 the reversed polynomial is
        // folded in.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return ~crc;
}

std::uint64_t get64(const std::vector<unsigned char>& bytes, std::size_t at) {
    // The low half comes first on disk. The high half is widened before the shift, since shifting
    // a 32-bit value by 32 is undefined; the shift binds tighter than the |.
    return little_endian::get32(bytes, at) | std::uint64_t{little_endian::get32(bytes, at + 4)} << 32;
}

void put64(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value) {
    little_endian::put32(bytes, at, static_cast<std::uint32_t>(value & 0xFFFFFFFFU));
    little_endian::put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// A GPT header of the disk, at `lba`, and its entry array, to change and write back.
struct GptHeader {
    // Where the header was read and is written back. It is separate from the header's own LBA
    // field at byte 24, so a test can falsify that field and still write to the right sector.
    std::uint64_t lba;
    std::vector<unsigned char> header;   // the 92 bytes sfdisk writes
    std::vector<unsigned char> entries;  // count * size bytes

    // Takes the array's place from byte 72, the entry count from byte 80 and the entry size from
    // byte 84, for 512-byte sectors. The fields are used unchecked, so call it before a fault is
    // written in. 128 entries of 128 bytes give 16384 bytes.
    static GptHeader at(const DiskImage& image, std::uint64_t lba) {
        GptHeader gpt{lba, image.bytesAt(lba * 512, 92), {}};
        const std::uint64_t arrayLba = get64(gpt.header, 72);
        gpt.entries = image.bytesAt(arrayLba * 512, std::size_t{little_endian::get32(gpt.header, 80)} *
                                                        little_endian::get32(gpt.header, 84));
        return gpt;
    }
    std::uint32_t headerCrc() const {
        // The CRC is defined with its own field, bytes 16 to 19, taken as zero. A copy is cleared
        // so that the stored value survives for comparison.
        std::vector<unsigned char> zeroed = header;
        little_endian::put32(zeroed, 16, 0);
        return crc32Of(zeroed);
    }
    // Writes the header back, its own CRC made right again; the entry
    // array's CRC it holds stays as it is.
    void writeHeaderSealed(const DiskImage& image) {
        little_endian::put32(header, 16, headerCrc());
        image.write(lba * 512, header);
    }
    // Writes both back, their CRCs made right again.
    void writeSealed(const DiskImage& image) {
        // This has to come before the header is sealed, because the header's CRC covers the
        // array's CRC at byte 88.
        little_endian::put32(header, 88, crc32Of(entries));
        // Goes to the array LBA the header holds now, so a test that changes byte 72 also moves
        // where the entries are written.
        image.write(get64(header, 72) * 512, entries);
        writeHeaderSealed(image);
    }
};

// A 64 MiB GPT disk of three partitions, the Windows volume last.
constexpr const char* threePartitions =
    "label: gpt\n,8M,U\n,4M,L\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";

TEST_F(PartitionTableReader, TheBackupGptStandsInForABadPrimaryAndBothBadGiveNoPartitions) {
    struct Fault {
        const char* name;
        // Changes the given header, primary or backup, in memory and on the disk. The lambdas
        // capture nothing, which lets them convert to a plain function pointer.
        void (*apply)(const DiskImage&, GptHeader&);
        bool primaryOnly;  // else written into the backup too, with the primary bad
    };
    const Fault faults[] = {
        {"the header's CRC wrong", [](const DiskImage& image, GptHeader& gpt) {
             // Only the stored CRC changes, and it is written unsealed, as sealing would put it
             // right again.
             gpt.header[16] ^= 1;
             image.write(gpt.lba * 512, gpt.header);
         }, true},
        {"the signature wrong", [](const DiskImage& image, GptHeader& gpt) {
             gpt.header[0] = 'X';
             // Sealed, so both CRCs are right and only a check of the signature itself can reject
             // the header.
             gpt.writeSealed(image);
         }, true},
        {"an entry changed under the array's CRC", [](const DiskImage& image, GptHeader& gpt) {
             // Byte 288 is the lowest byte of the third entry's first LBA. The header is not
             // rewritten, so its own CRC still holds and only the array's CRC gives the change
             // away.
             gpt.entries[2 * 128 + 32] ^= 1;
             image.write(get64(gpt.header, 72) * 512, gpt.entries);
         }, true},
        {"the header's own LBA wrong", [](const DiskImage& image, GptHeader& gpt) {
             put64(gpt.header, 24, get64(gpt.header, 24) + 1);
             gpt.writeSealed(image);
         }, true},
        {"a huge entry count", [](const DiskImage& image, GptHeader& gpt) {
             // 2^28 entries of 128 bytes are 2^35 bytes, which in 32-bit arithmetic would wrap to
             // 0. The header's CRC is right, so the count itself has to be refused.
             little_endian::put32(gpt.header, 80, 0x10000000);
             gpt.writeHeaderSealed(image);
         }, false},
        {"1024 entries of 256 bytes, past the 128 KiB array", [](const DiskImage& image, GptHeader& gpt) {
             // 1024 * 256 is 262144 bytes. The array's CRC would not match either, but a reader
             // that fetched the array to find out would break the 64 KiB limit on bytes read
             // below.
             little_endian::put32(gpt.header, 80, 1024);
             little_endian::put32(gpt.header, 84, 256);
             gpt.writeHeaderSealed(image);
         }, false},
        {"entries of 127 bytes", [](const DiskImage& image, GptHeader& gpt) {
             little_endian::put32(gpt.header, 84, 127);
             gpt.writeHeaderSealed(image);
         }, false},
        {"entries of 64 bytes", [](const DiskImage& image, GptHeader& gpt) {
             little_endian::put32(gpt.header, 84, 64);
             little_endian::put32(gpt.header, 80, 256);
             // 256 * 64 is 16384 bytes, the same as 128 * 128, and both CRCs are made right, which
             // leaves the entry size as the reason to refuse the table.
             gpt.entries.resize(256 * 64);
             gpt.writeSealed(image);
         }, false},
        {"entries of 192 bytes", [](const DiskImage& image, GptHeader& gpt) {
             little_endian::put32(gpt.header, 84, 192);
             little_endian::put32(gpt.header, 80, 64);
             // 192 is larger than 128 but not 128 times a power of two. The array of 12288 bytes
             // is sealed, so again the entry size decides.
             gpt.entries.resize(64 * 192);
             gpt.writeSealed(image);
         }, false},
        {"a header larger than its sector", [](const DiskImage& image, GptHeader& gpt) {
             little_endian::put32(gpt.header, 12, 4096);
             gpt.writeHeaderSealed(image);
         }, false},
        {"the entry array past the disk's end", [](const DiskImage& image, GptHeader& gpt) {
             // The array would begin in the last sector, which is on the disk, but its 16384 bytes
             // take 32 sectors and so run 31 past the end. The reader has to see this without
             // asking for them.
             put64(gpt.header, 72, image.size / 512 - 1);
             gpt.writeHeaderSealed(image);
         }, false},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        DiskImage image(64 * MiB);
        ASSERT_FALSE(image.path.empty());
        ASSERT_TRUE(image.partition(threePartitions));
        // Taken while the disk is still whole; it is what both later reads are compared with.
        const std::vector<Listed> listed = image.listedBySfdisk();
        GptHeader primary = GptHeader::at(image, 1);
        // The backup header lies in the last sector: 64 MiB are 131072 sectors, so LBA 131071. It
        // is read before any fault is applied.
        GptHeader backup = GptHeader::at(image, image.size / 512 - 1);
        // Our CRC is the one sfdisk wrote.
        ASSERT_EQ(primary.headerCrc(), little_endian::get32(primary.header, 16));
        ASSERT_EQ(crc32Of(primary.entries), little_endian::get32(primary.header, 88));

        // apply changes primary in place, so the bytes needed to undo the fault are kept here.
        const GptHeader original = primary;
        fault.apply(image, primary);
        FileDisk disk;
        const auto fromBackup = readTable(image, disk);
        ASSERT_TRUE(fromBackup.has_value());
        EXPECT_EQ(fromBackup->scheme, PartitionScheme::gpt);
        EXPECT_TRUE(fromBackup->fromBackupGpt);
        expectAsListed(*fromBackup, listed, 512);
        // Room for the MBR and both copies, 34304 bytes in all, but not for an array as large as
        // the faulty counts claim.
        EXPECT_LE(disk.bytesRead, 64u * 1024);

        if (fault.primaryOnly) {  // undone: only the backup is bad
            // Header and entries are both put back, since a fault may have touched either.
            image.write(get64(original.header, 72) * 512, original.entries);
            image.write(512, original.header);
        }
        fault.apply(image, backup);
        FileDisk again;
        const auto result = readTable(image, again);
        ASSERT_TRUE(result.has_value());
        if (fault.primaryOnly) {
            EXPECT_EQ(result->scheme, PartitionScheme::gpt);
            // With the primary whole again, a bad backup must neither be reported nor change the
            // result.
            EXPECT_FALSE(result->fromBackupGpt);
            expectAsListed(*result, listed, 512);
        } else {
            EXPECT_EQ(result->scheme, PartitionScheme::damagedGpt);
            EXPECT_TRUE(result->partitions.empty());
        }
        EXPECT_LE(again.bytesRead, 64u * 1024);
    }
}

TEST_F(PartitionTableReader, GptEntriesPastTheEndAreClippedOrDroppedAndEmptyOnesDropped) {
    DiskImage image(64 * MiB);
    ASSERT_FALSE(image.path.empty());
    ASSERT_TRUE(image.partition(threePartitions));
    const std::uint64_t diskSectors = image.size / 512;
    GptHeader gpt = GptHeader::at(image, 1);
    // Bytes 256 to 271 are the type GUID at the start of the third entry. Entries without a type
    // count as unused, so the ones made below need it.
    const std::vector<unsigned char> windowsType(gpt.entries.begin() + 256, gpt.entries.begin() + 272);
    // Entry 2 ends before it starts; entry 3 runs to the largest LBA; entry 5
    // starts past the end; entry 6 ends one sector past it; entry 7 is the
    // disk's last sector only.
    put64(gpt.entries, 128 + 40, get64(gpt.entries, 128 + 32) - 1);
    // The last LBA is inclusive, so a sector count or end computed from last + 1 would wrap to 0
    // here.
    put64(gpt.entries, 256 + 40, UINT64_MAX);
    // These are indexes from 0, so they fill entries 5, 6 and 7 and leave entry 4 unused.
    for (const std::ptrdiff_t entry : {4, 5, 6}) std::copy(windowsType.begin(), windowsType.end(), gpt.entries.begin() + entry * 128);
    // Sectors are numbered from 0, so diskSectors is the first LBA that is no longer on the disk.
    put64(gpt.entries, 4 * 128 + 32, diskSectors);
    put64(gpt.entries, 4 * 128 + 40, diskSectors + 10);
    // Claims 101 sectors, of which the first 100 are on the disk.
    put64(gpt.entries, 5 * 128 + 32, diskSectors - 100);
    put64(gpt.entries, 5 * 128 + 40, diskSectors);
    // First and last LBA are equal, which is a length of one sector, not an empty entry.
    put64(gpt.entries, 6 * 128 + 32, diskSectors - 1);
    put64(gpt.entries, 6 * 128 + 40, diskSectors - 1);
    // Sealing keeps the primary valid. Otherwise the untouched backup would stand in and none of
    // these entries would be seen.
    gpt.writeSealed(image);

    FileDisk disk;
    const auto table = readTable(image, disk);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->scheme, PartitionScheme::gpt);
    ASSERT_FALSE(table->fromBackupGpt);
    // Entries 1, 3, 6 and 7 remain. Each keeps the number of its slot and is not renumbered after
    // the dropped ones.
    ASSERT_EQ(table->partitions.size(), 4u);
    // 2048 for the first partition's start, plus 16384 sectors for 8 MiB and 8192 for 4 MiB.
    const std::uint64_t third = 26624 * 512;  // where sfdisk put it
    EXPECT_EQ(table->partitions[0].number, 1u);
    EXPECT_FALSE(table->partitions[0].clipped);
    EXPECT_EQ(table->partitions[1].number, 3u);
    EXPECT_EQ(table->partitions[1].offset, third);
    EXPECT_EQ(table->partitions[1].length, image.size - third);
    EXPECT_TRUE(table->partitions[1].clipped);
    EXPECT_EQ(table->partitions[2].number, 6u);
    EXPECT_EQ(table->partitions[2].length, 100u * 512);
    EXPECT_TRUE(table->partitions[2].clipped);
    EXPECT_EQ(table->partitions[3].number, 7u);
    // The last sector also holds the backup header, yet the entry is expected in full: the disk's
    // end is the limit here, not the usable range the GPT names.
    EXPECT_EQ(table->partitions[3].offset, image.size - 512);
    EXPECT_EQ(table->partitions[3].length, 512u);
    EXPECT_FALSE(table->partitions[3].clipped);
    EXPECT_EQ(winsvc::formatGuid(table->partitions[3].gptType), basicDataType);
}

// --- Faults written into a tool-made MBR --------------------------------

// The extended boot records' sectors, from the first, as the chain links them.
std::vector<std::uint64_t> recordChain(const DiskImage& image, std::uint64_t extendedStart) {
    std::vector<std::uint64_t> records;
    // The limit of 16 ends the walk even if the links form a loop.
    for (std::uint64_t record = extendedStart; records.size() < 16;) {
        records.push_back(record);
        const std::vector<unsigned char> sector = image.bytesAt(record * 512, 512);
        // The record's second slot holds the link to the next record; type 0 there means this is
        // the last.
        if (sector[446 + 16 + 4] == 0) break;
        // Links count from the start of the extended partition, not from the record that holds
        // them.
        record = extendedStart + little_endian::get32(sector, 446 + 16 + 8);
    }
    return records;
}

TEST_F(PartitionTableReader, ALogicalChainThatLoopsEndsAndAVeryLongOneIsCapped) {
    DiskImage image(64 * MiB);
    ASSERT_FALSE(image.path.empty());
    ASSERT_TRUE(image.partition("label: dos\n,8M,7\n,,5\n,4M,83\n,4M,7\n,4M,7\n"));
    const std::vector<Listed> listed = image.listedBySfdisk();
    ASSERT_EQ(listed.size(), 5u);
    // The listing has the primary first, then the extended partition, then the three logical ones.
    const std::uint64_t extendedStart = listed[1].start;
    const std::vector<std::uint64_t> records = recordChain(image, extendedStart);
    ASSERT_EQ(records.size(), 3u);

    // The last record links back to the second, then to itself, then to the first.
    for (const std::uint64_t target : {records[1], records[2], records[0]}) {
        SCOPED_TRACE("a link back to sector " + std::to_string(target));
        std::vector<unsigned char> last = image.bytesAt(records[2] * 512, 512);
        last[446 + 16 + 4] = 0x05;
        // For the first record the difference is 0, so a link of 0 under an extended type has to
        // be recognised as a loop as well.
        little_endian::put32(last, 446 + 16 + 8, static_cast<std::uint32_t>(target - extendedStart));
        // A length other than 0 keeps the link from looking like an empty slot.
        little_endian::put32(last, 446 + 16 + 12, 2048);
        image.write(records[2] * 512, last);
        FileDisk disk;
        const auto table = readTable(image, disk);
        ASSERT_TRUE(table.has_value());
        expectAsListed(*table, listed, 512);
        // The MBR and three records are four sectors. Running round the loop up to a cap on the
        // number of partitions would take far more reads.
        EXPECT_LE(disk.reads, 8u);
    }

    // 300 records, one sector apart, each with a one-sector logical partition after it.
    std::vector<unsigned char> record(512, 0);
    record[510] = 0x55;
    record[511] = 0xAA;
    for (std::uint32_t i = 0; i < 300; ++i) {
        record[446 + 4] = 0x83;
        // A logical partition's start counts from its own record, while the link below counts from
        // the extended partition's start. Record 255 is thus at sector 510 of the extended
        // partition and its partition at sector 511.
        little_endian::put32(record, 446 + 8, 1);
        little_endian::put32(record, 446 + 12, 1);
        record[446 + 16 + 4] = 0x05;
        little_endian::put32(record, 446 + 16 + 8, 2 * (i + 1));
        little_endian::put32(record, 446 + 16 + 12, 2);
        image.write((extendedStart + 2 * i) * 512, record);
    }
    FileDisk disk;
    const auto table = readTable(image, disk);
    ASSERT_TRUE(table.has_value());
    // The primary and the extended partition, then 256 logical ones; the remaining 44 records are
    // not followed. Logical numbers start at 5, so the last is 260.
    ASSERT_EQ(table->partitions.size(), 2u + 256u);
    EXPECT_EQ(table->partitions.back().number, 5u + 255u);
    EXPECT_EQ(table->partitions.back().offset, (extendedStart + 2 * 255 + 1) * 512);
}

TEST_F(PartitionTableReader, MbrPartitionsPastTheEndAreClippedOrDroppedAndEmptyOnesDropped) {
    DiskImage image(64 * MiB);
    ASSERT_FALSE(image.path.empty());
    ASSERT_TRUE(image.partition("label: dos\n,8M,7\n,8M,7\n,8M,7\n,8M,7\n"));
    std::vector<unsigned char> mbr = image.bytesAt(0, 512);
    const std::uint32_t diskSectors = static_cast<std::uint32_t>(image.size / 512);
    little_endian::put32(mbr, 446 + 16 + 12, 0);                   // 2: no sectors
    little_endian::put32(mbr, 446 + 32 + 8, diskSectors);          // 3: starts at the end
    // The fourth partition starts at sector 51200, so adding this count in 32 bits would wrap to
    // 51199 and seem to end before it starts.
    little_endian::put32(mbr, 446 + 48 + 12, 0xFFFFFFFF);          // 4: runs far past it
    image.write(0, mbr);
    FileDisk disk;
    const auto table = readTable(image, disk);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->scheme, PartitionScheme::mbr);
    ASSERT_EQ(table->partitions.size(), 2u);
    EXPECT_EQ(table->partitions[0].number, 1u);
    // The slot's number stays, although slots 2 and 3 were dropped.
    EXPECT_EQ(table->partitions[1].number, 4u);
    const std::uint64_t fourth = std::uint64_t{little_endian::get32(mbr, 446 + 48 + 8)} * 512;
    EXPECT_EQ(table->partitions[1].offset, fourth);
    EXPECT_EQ(table->partitions[1].length, image.size - fourth);
    EXPECT_TRUE(table->partitions[1].clipped);
}

TEST_F(PartitionTableReader, AReadThatFailsAnywhereFailsTheWholeRead) {
    struct Case {
        const char* name;
        const char* script;
        bool badPrimary;  // the GPT read from its backup
    };
    const Case cases[] = {
        {"MBR with logical partitions", "label: dos\n,8M,7\n,,5\n,4M,83\n,4M,7\n", false},
        {"GPT", threePartitions, false},
        {"GPT from its backup", threePartitions, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskImage image(64 * MiB);
        ASSERT_FALSE(image.path.empty());
        ASSERT_TRUE(image.partition(c.script));
        // Wipes the primary header's 8-byte signature at LBA 1, which sends the reader to the
        // backup.
        if (c.badPrimary) image.write(512, std::vector<unsigned char>(8, 0));
        FileDisk whole;
        ASSERT_TRUE(readTable(image, whole).has_value());
        // A run without faults counts the reads, so the loop below can fail each of them once; a
        // count near zero would leave it little to test.
        ASSERT_GE(whole.reads, 3u);
        for (unsigned failing = 1; failing <= whole.reads; ++failing) {
            SCOPED_TRACE("read " + std::to_string(failing) + " fails");
            FileDisk disk;
            disk.failingRead = failing;
            // A read that fails differs from a table that is bad: the reader must not turn to the
            // backup, report a damaged GPT or keep the partitions found so far.
            EXPECT_FALSE(readTable(image, disk).has_value());
        }
        // A disk said to be longer than the file: the backup header's read comes back short.
        if (c.badPrimary) {
            FileDisk longer;
            // The backup is looked for at the end of the claimed size, 1 MiB past the real end,
            // where pread returns 0. This has to count as a failed read, not as a damaged backup.
            EXPECT_FALSE(readTable(image, longer, 512, image.size + 1024 * 1024).has_value());
        }
    }
}

TEST_F(PartitionTableReader, SectorSizesOtherThanPowersOfTwoFrom512To4096AreRefused) {
    DiskImage image(64 * MiB);
    ASSERT_FALSE(image.path.empty());
    ASSERT_TRUE(image.partition(threePartitions));
    // 0 and 256 are too small, 8192 is too large, and 520 and 1000 lie in the range but are not
    // powers of two.
    for (const std::uint32_t sectorSize : {0u, 256u, 520u, 1000u, 8192u}) {
        FileDisk disk;
        EXPECT_FALSE(readTable(image, disk, sectorSize).has_value()) << sectorSize;
        // The size has to be refused before the callback is called at all.
        EXPECT_EQ(disk.reads, 0u);
    }
    // These sizes are accepted, but sfdisk put the header at byte 512, so LBA 1 now points to byte
    // 1024 or 2048, where there is none. The protective MBR still marks the disk as GPT, hence the
    // damaged table.
    for (const std::uint32_t sectorSize : {1024u, 2048u}) {
        FileDisk disk;
        const auto table = readTable(image, disk, sectorSize);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->scheme, PartitionScheme::damagedGpt) << sectorSize;
    }
}

}  // namespace
