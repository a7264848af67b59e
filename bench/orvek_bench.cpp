// The C++ side of the benchmark suite: each command times one workload on ORVEK files through
// the framework and prints one JSON line (times in seconds) for bench/run.py.
//
//   orvek_bench write RAW OUT X Y Z REPEAT        write a uint16 image (loaded from RAW) as ORVEK
//   orvek_bench read PATH REPEAT                  open and read the whole image into a new buffer
//   orvek_bench regions PATH LIST EDGE MODE REPEAT  read EDGE^3 regions (origins in LIST), MODE new|reuse
//   orvek_bench threads PATH LIST EDGE THREADS REPEAT  the regions shared out among THREADS threads
//   orvek_bench generate OUT X Y Z                write a generated uint16 image without holding it
//   orvek_bench copy SRC DST                      copy an ORVEK image through the framework, with peak RSS
//
// New buffers of 4 MiB or more are allocated as numpy allocates arrays (anonymous memory advised
// to use huge pages), so that the C++ and Python rows pay the same page faults.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A buffer allocated the way numpy allocates one of the same size.
class Buffer
{
public:
    explicit Buffer(size_t bytes) : m_size(bytes)
    {
        if (bytes >= (size_t(4) << 20))
        {
            void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::runtime_error("cannot map " + std::to_string(bytes) + " bytes");
            ::madvise(p, bytes, MADV_HUGEPAGE);
            m_data = static_cast<uint8_t*>(p);
            m_mapped = true;
        }
        else
        {
            m_data = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
            if (!m_data)
                throw std::bad_alloc();
        }
    }
    ~Buffer()
    {
        if (m_mapped)
            ::munmap(m_data, m_size);
        else
            std::free(m_data);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    bool m_mapped = false;
};

// Sum of the buffer's little-endian 64-bit words (the tail zero-padded), modulo 2^64: the
// checksum run.py computes with numpy to check what was read.
uint64_t checksum(const uint8_t* data, size_t size)
{
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum += word;
    }
    if (i < size)
    {
        uint64_t word = 0;
        std::memcpy(&word, data + i, size - i);
        sum += word;
    }
    return sum;
}

std::string timesJson(const std::vector<double>& times)
{
    std::ostringstream out;
    out.precision(9);
    out << '[';
    for (size_t i = 0; i < times.size(); ++i)
        out << (i ? ", " : "") << times[i];
    out << ']';
    return out.str();
}

uint64_t number(const char* text)
{
    return std::stoull(text);
}

std::shared_ptr<vexa::ImageView> openImage(const std::string& path)
{
    return plexo::readImage(path);
}

void removeOrvek(const std::string& path)
{
    std::remove(path.c_str());
    const auto dot = path.rfind('.');
    std::remove(((dot == std::string::npos ? path : path.substr(0, dot)) + ".bin").c_str());
}

std::vector<vexa::VectorXu64> readOrigins(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the region list " + path);
    std::vector<vexa::VectorXu64> origins;
    uint64_t x, y, z;
    while (in >> x >> y >> z)
        origins.push_back(vexa::VectorXu64{x, y, z});
    return origins;
}

// Peak and current resident set of this process in KiB, from /proc/self/status.
uint64_t statusKib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stoull(line.substr(key.size()));
    return 0;
}

// Makes VmHWM start again from the current resident set.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

int commandWrite(char** argv)
{
    const std::string raw = argv[0], out = argv[1];
    const vexa::VectorXu64 shape{number(argv[2]), number(argv[3]), number(argv[4])};
    const int repeat = static_cast<int>(number(argv[5]));
    const vexa::Indexer layout(shape, vexa::DataTypeId::UINT16);
    Buffer pixels(layout.byteSize());
    {
        FILE* in = std::fopen(raw.c_str(), "rb");
        if (!in || std::fread(pixels.data(), 1, pixels.size(), in) != pixels.size())
            throw std::runtime_error("cannot load " + raw);
        std::fclose(in);
    }
    auto view = vexa::MemoryImageView::wrap(shape, vexa::DataTypeId::UINT16, pixels.data(), nullptr, true);
    std::vector<double> times;
    // Every round after the first overwrites the image of the round before, as users rewrite.
    removeOrvek(out);
    for (int r = 0; r < repeat; ++r)
    {
        const auto start = Clock::now();
        plexo::writeView(view, out);
        times.push_back(seconds(start));
    }
    std::cout << "{\"times\": " << timesJson(times) << "}" << std::endl;
    return 0;
}

int commandRead(char** argv)
{
    const std::string path = argv[0];
    const int repeat = static_cast<int>(number(argv[1]));
    std::vector<double> times;
    uint64_t sum = 0;
    for (int r = 0; r < repeat; ++r)
    {
        const auto start = Clock::now();
        auto image = openImage(path);
        const vexa::Indexer layout(image->shape(), image->dataType());
        Buffer pixels(layout.byteSize());
        image->readRegion(vexa::RegionXu64(vexa::VectorXu64::createUniform(image->shape().size(), 0), image->shape()),
                          pixels.data());
        times.push_back(seconds(start));
        if (r == 0)
            sum = checksum(pixels.data(), pixels.size());
    }
    std::cout << "{\"times\": " << timesJson(times) << ", \"checksum\": " << sum << "}" << std::endl;
    return 0;
}

int commandRegions(char** argv)
{
    const std::string path = argv[0];
    const auto origins = readOrigins(argv[1]);
    const uint64_t edge = number(argv[2]);
    const std::string mode = argv[3];
    const int repeat = static_cast<int>(number(argv[4]));
    if (mode != "new" && mode != "reuse")
        throw std::runtime_error("MODE is new or reuse, not " + mode);
    const vexa::VectorXu64 size{edge, edge, edge};
    const size_t bytes = static_cast<size_t>(edge * edge * edge * 2);
    std::vector<double> times;
    uint64_t sum = 0;
    for (int r = 0; r < repeat; ++r)
    {
        const bool check = r == 0;
        const auto start = Clock::now();
        auto image = openImage(path);
        std::unique_ptr<uint8_t[]> out;
        for (const auto& origin : origins)
        {
            if (!out || mode == "new")
            {
                out.reset(); // freed first, as a buffer going out of scope would be
                out.reset(new uint8_t[bytes]);
            }
            image->readRegion(vexa::RegionXu64(origin, size), out.get());
            if (check)
                sum += checksum(out.get(), bytes);
        }
        times.push_back(seconds(start));
    }
    // The first repetition also summed what it read: it is the warm-up, not a measurement.
    std::cout << "{\"times\": " << timesJson(times) << ", \"checksum\": " << sum << "}" << std::endl;
    return 0;
}

int commandThreads(char** argv)
{
    const std::string path = argv[0];
    const auto origins = readOrigins(argv[1]);
    const uint64_t edge = number(argv[2]);
    const size_t threads = static_cast<size_t>(number(argv[3]));
    const int repeat = static_cast<int>(number(argv[4]));
    const vexa::VectorXu64 size{edge, edge, edge};
    const size_t bytes = static_cast<size_t>(edge * edge * edge * 2);
    auto image = openImage(path);
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r)
    {
        std::vector<std::thread> workers;
        std::vector<std::exception_ptr> failures(threads);
        const auto start = Clock::now();
        for (size_t t = 0; t < threads; ++t)
        {
            workers.emplace_back([&, t] {
                try
                {
                    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes]);
                    for (size_t i = t; i < origins.size(); i += threads)
                        image->readRegion(vexa::RegionXu64(origins[i], size), out.get());
                }
                catch (...)
                {
                    failures[t] = std::current_exception();
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
        times.push_back(seconds(start));
        for (auto& failure : failures)
            if (failure)
                std::rethrow_exception(failure);
    }
    std::cout << "{\"times\": " << timesJson(times) << "}" << std::endl;
    return 0;
}

// A uint16 image whose pixels are computed on demand (value = x + 3y + 5z mod 2^16): writing it
// makes a large ORVEK file without holding the image in memory.
class GeneratedImage : public vexa::ImageView
{
public:
    explicit GeneratedImage(vexa::VectorXu64 shape) : m_shape(std::move(shape)) {}
    vexa::ImageCapabilitySet capabilities() const override { return vexa::ImageCapabilitySet(vexa::ImageCapability::READ); }
    const vexa::VectorXu64& shape() const override { return m_shape; }
    vexa::DataType dataType() const override { return vexa::DataType(vexa::DataTypeId::UINT16); }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return nullptr; }
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        auto* out = static_cast<uint16_t*>(destination);
        const auto& o = region.origin();
        const auto& s = region.size();
        for (uint64_t z = o[2]; z < o[2] + s[2]; ++z)
            for (uint64_t y = o[1]; y < o[1] + s[1]; ++y)
                for (uint64_t x = o[0]; x < o[0] + s[0]; ++x)
                    *out++ = static_cast<uint16_t>(x + 3 * y + 5 * z);
    }

private:
    vexa::VectorXu64 m_shape;
};

int commandGenerate(char** argv)
{
    const std::string out = argv[0];
    const vexa::VectorXu64 shape{number(argv[1]), number(argv[2]), number(argv[3])};
    removeOrvek(out);
    const auto start = Clock::now();
    plexo::writeView(std::make_shared<GeneratedImage>(shape), out);
    std::cout << "{\"times\": [" << seconds(start) << "]}" << std::endl;
    return 0;
}

int commandCopy(char** argv)
{
    const std::string source = argv[0], target = argv[1];
    removeOrvek(target);
    const uint64_t baseline = statusKib("VmRSS");
    resetPeak();
    const auto start = Clock::now();
    plexo::writeView(openImage(source), target);
    const double time = seconds(start);
    const uint64_t peak = statusKib("VmHWM");
    std::cout << "{\"times\": [" << time << "], \"baseline_kib\": " << baseline << ", \"peak_kib\": " << peak << "}"
              << std::endl;
    return 0;
}

struct Command
{
    const char* name;
    int arguments;
    std::function<int(char**)> run;
};

} // namespace

int main(int argc, char** argv)
{
    const Command commands[] = {
        {"write", 6, commandWrite},     {"read", 2, commandRead},         {"regions", 5, commandRegions},
        {"threads", 5, commandThreads}, {"generate", 4, commandGenerate}, {"copy", 2, commandCopy},
    };
    if (argc < 2)
    {
        std::cerr << "usage: orvek_bench write|read|regions|threads|generate|copy ARGUMENTS (see the source)\n";
        return 2;
    }
    for (const Command& command : commands)
    {
        if (command.name != std::string(argv[1]))
            continue;
        if (argc - 2 != command.arguments)
        {
            std::cerr << "orvek_bench " << command.name << " takes " << command.arguments << " arguments\n";
            return 2;
        }
        try
        {
            if (!plexo::init())
            {
                std::cerr << "orvek_bench: no plug-in found: set PLEXO_PLUGIN_PATH to the folder of libplexo-orvek\n";
                return 1;
            }
            return command.run(argv + 2);
        }
        catch (const std::exception& e)
        {
            std::cerr << "orvek_bench " << command.name << ": " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "orvek_bench: unknown command " << argv[1] << "\n";
    return 2;
}
