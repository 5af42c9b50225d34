// Reed-Solomon encode and decode throughput of every kernel set this processor
// runs, against ISA-L's ec_encode_data on the same shapes and buffers. After
// the usual output it prints the throughput ratio ours / ISA-L per shape
// (above 1.00: ours is faster), in CPU time, from the fastest repetition when
// run with --benchmark_repetitions (on a busy machine, for example
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true).
//
// Shapes: video-like blocks (10, 50, 100, 200 data shards, 20 % parity, at
// least 2; shards of 1024 and 1392 bytes) and the audio block (4 + 2, 240).
// ISA-L encodes from tables that ec_init_tables made once, outside the timed
// loop. Our codec also keeps its kernel constants, made at its first call: the
// timed loop pays for comparing the codec's matrix with the copy they came
// from (a caller may replace that matrix at any time), not for making them.
// Decoding loses as many data shards as there are parity shards, spread over
// the block: the most work a decodable block needs. The ISA-L decode is timed
// on its region work only (decode matrix and tables prepared outside the
// loop); ours decodes the same pattern every time, which the codec keeps
// solved with its constants (it keeps the last 4 patterns), so neither loop
// times solving the pattern. "isal+setup" also times gf_invert_matrix and
// ec_init_tables per block, as a receiver facing a new loss pattern must.
// "new-per-block" makes a codec for every block and releases it after, as a
// receiver without a cache of codecs by block shape would, solving and
// preparing the pattern every time: the last column of the decode table is how
// much faster the cached codec ("auto") is.
#include "fec/oblas.h"
#include "fec/rs.h"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct Shape {
    int data, parity, length;
};

std::string shape_name(const Shape& s)
{
    char name[32];
    snprintf(name, sizeof(name), "d%d_p%d_%d", s.data, s.parity, s.length);
    return name;
}

// op/impl/shape. (Built with snprintf: GCC 12 at -O3 warns falsely on
// std::string concatenation, bug 105329.)
std::string bench_name(const char* op, const std::string& impl, const std::string& shape)
{
    char name[96];
    snprintf(name, sizeof(name), "%s/%s/%s", op, impl.c_str(), shape.c_str());
    return name;
}

std::vector<Shape> bench_shapes()
{
    std::vector<Shape> shapes;
    for (int length : {1024, 1392}) {
        for (int data : {10, 50, 100, 200}) {
            shapes.push_back({data, std::max(2, data / 5), length});
        }
    }
    shapes.push_back({4, 2, 240});
    return shapes;
}

// One block: 64-byte aligned shards, random data, parity encoded by the
// reference (scalar) codec, and the decode pattern.
struct Block {
    explicit Block(const Shape& s)
        : shape(s)
        , marks(s.data + s.parity, 0)
    {
        std::mt19937 rng(1115);
        for (int i = 0; i < s.data + s.parity; ++i) {
            void* p = nullptr;
            if (posix_memalign(&p, 64, (size_t)s.length) != 0) {
                abort();
            }
            auto* shard = static_cast<uint8_t*>(p);
            for (int k = 0; k < s.length; ++k) {
                shard[k] = (uint8_t)rng();
            }
            shards.push_back(shard);
        }
        for (int k = 0; k < s.parity; ++k) {
            erased.push_back(k * s.data / s.parity);
            marks[erased.back()] = 1;
        }
    }
    ~Block()
    {
        for (uint8_t* p : shards) {
            free(p);
        }
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    Shape shape;
    std::vector<uint8_t*> shards;
    std::vector<uint8_t> marks;
    std::vector<int> erased;
};

reed_solomon* new_codec(obl_impl impl, const Shape& s)
{
    obl_force_impl(impl);
    reed_solomon* rs = reed_solomon_new(s.data, s.parity);
    obl_force_impl(OBL_IMPL_AUTO);
    return rs;
}

void set_counters(benchmark::State& state, const Shape& s)
{
    state.SetBytesProcessed((int64_t)state.iterations() * s.data * s.length);
}

void bm_encode_ours(benchmark::State& state, obl_impl impl, Shape s)
{
    Block b(s);
    reed_solomon* rs = new_codec(impl, s);
    for (auto _ : state) {
        reed_solomon_encode(rs, b.shards.data(), s.data + s.parity, s.length);
        benchmark::ClobberMemory();
    }
    set_counters(state, s);
    reed_solomon_release(rs);
}

void bm_decode_ours(benchmark::State& state, obl_impl impl, Shape s)
{
    Block b(s);
    reed_solomon* rs = new_codec(impl, s);
    reed_solomon_encode(rs, b.shards.data(), s.data + s.parity, s.length);
    for (auto _ : state) {
        // Each call starts from the parity copies, so the erased buffers'
        // previous contents do not matter.
        if (reed_solomon_decode(rs, b.shards.data(), b.marks.data(), s.data + s.parity, s.length) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    set_counters(state, s);
    reed_solomon_release(rs);
}

void bm_decode_new_per_block(benchmark::State& state, Shape s)
{
    Block b(s);
    reed_solomon* reference = new_codec(OBL_IMPL_AUTO, s);
    reed_solomon_encode(reference, b.shards.data(), s.data + s.parity, s.length);
    reed_solomon_release(reference);
    for (auto _ : state) {
        reed_solomon* rs = reed_solomon_new(s.data, s.parity);
        if (rs == nullptr ||
            reed_solomon_decode(rs, b.shards.data(), b.marks.data(), s.data + s.parity, s.length) != 0) {
            reed_solomon_release(rs);
            state.SkipWithError("decode failed");
            break;
        }
        reed_solomon_release(rs);
        benchmark::ClobberMemory();
    }
    set_counters(state, s);
}

std::vector<uint8_t> our_matrix(const Shape& s)
{
    reed_solomon* rs = new_codec(OBL_IMPL_SCALAR, s);
    std::vector<uint8_t> m(rs->parity_matrix, rs->parity_matrix + s.data * s.parity);
    reed_solomon_release(rs);
    return m;
}

void bm_encode_isal(benchmark::State& state, Shape s)
{
    Block b(s);
    std::vector<uint8_t> matrix = our_matrix(s);
    std::vector<uint8_t> tables(32 * (size_t)s.data * s.parity);
    ec_init_tables(s.data, s.parity, matrix.data(), tables.data());
    for (auto _ : state) {
        ec_encode_data(s.length, s.data, s.parity, tables.data(), b.shards.data(), b.shards.data() + s.data);
        benchmark::ClobberMemory();
    }
    set_counters(state, s);
}

// The ISA-L decode of the block's pattern: invert the rows of the surviving
// shards of the generator [I; P] and keep the rows of the erased data shards.
struct IsalDecoder {
    IsalDecoder(const Shape& s, const std::vector<uint8_t>& parity, const Block& b)
        : d(s.data)
    {
        const int ts = s.data + s.parity;
        for (int i = 0; i < ts && (int)survivors.size() < d; ++i) {
            if (!b.marks[i]) {
                survivors.push_back(i);
            }
        }
        for (int e : b.erased) {
            outputs.push_back(b.shards[e]);
        }
        for (int i : survivors) {
            sources.push_back(b.shards[i]);
        }
        generator.assign((size_t)ts * d, 0);
        for (int c = 0; c < d; ++c) {
            generator[c * d + c] = 1;
        }
        memcpy(generator.data() + d * d, parity.data(), parity.size());
        erased = b.erased;
        tables.resize(32 * (size_t)d * erased.size());
        setup();
    }

    void setup()
    {
        std::vector<uint8_t> m((size_t)d * d), inverse((size_t)d * d), rows(d * erased.size());
        for (int r = 0; r < d; ++r) {
            memcpy(&m[r * d], &generator[survivors[r] * d], d);
        }
        if (gf_invert_matrix(m.data(), inverse.data(), d) != 0) {
            abort();
        }
        for (size_t k = 0; k < erased.size(); ++k) {
            memcpy(&rows[k * d], &inverse[erased[k] * d], d);
        }
        ec_init_tables(d, (int)erased.size(), rows.data(), tables.data());
    }

    void run(int length)
    {
        ec_encode_data(length, d, (int)erased.size(), tables.data(), sources.data(), outputs.data());
    }

    int d;
    std::vector<int> survivors, erased;
    std::vector<uint8_t*> sources, outputs;
    std::vector<uint8_t> generator, tables;
};

void bm_decode_isal(benchmark::State& state, Shape s, bool withSetup)
{
    Block b(s);
    std::vector<uint8_t> matrix = our_matrix(s);
    std::vector<uint8_t> tables(32 * (size_t)s.data * s.parity);
    ec_init_tables(s.data, s.parity, matrix.data(), tables.data());
    ec_encode_data(s.length, s.data, s.parity, tables.data(), b.shards.data(), b.shards.data() + s.data);
    IsalDecoder dec(s, matrix, b);
    for (auto _ : state) {
        if (withSetup) {
            dec.setup();
        }
        dec.run(s.length);
        benchmark::ClobberMemory();
    }
    set_counters(state, s);
}

// Collects the time per iteration of every run, then prints the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // CPU time: on a shared machine it leaves out the time the process
        // waited for a core. With --benchmark_repetitions the fastest
        // repetition stands for the benchmark (the least disturbed one);
        // otherwise its single run does.
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
                minima_ = true;
            } else if (run.run_type == Run::RT_Iteration && !minima_) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::vector<std::string> impls;
        for (int i = OBL_IMPL_SCALAR; i < OBL_IMPL_COUNT; ++i) {
            if (obl_impl_supported((obl_impl)i)) {
                impls.push_back(obl_impl_name((obl_impl)i));
            }
        }
        obl_kernel_set chosen;
        oblas_get_impl(&chosen);
        printf("\nThroughput ratio ours / ISA-L ec_encode_data (> 1.00: ours faster). auto = the set "
               "oblas_get_impl chooses here.\n");
        for (const char* op : {"encode", "decode"}) {
            printf("\n%-16s", op);
            for (const auto& impl : impls) {
                printf(" %12s", impl.c_str());
            }
            printf(" %12s %12s", "auto", "best");
            if (std::string(op) == "decode") {
                printf(" %14s %14s", "auto/isa+setup", "auto/new-codec");
            }
            printf("\n");
            for (const Shape& s : bench_shapes()) {
                const std::string shape = shape_name(s);
                const double isal = time(op, "isal", shape);
                printf("%-16s", shape.c_str());
                double best = 0;
                for (const auto& impl : impls) {
                    const double r = ratio(isal, time(op, impl, shape));
                    best = std::max(best, r);
                    print_ratio(r, 12);
                }
                print_ratio(ratio(isal, time(op, "auto", shape)), 12);
                print_ratio(best, 12);
                if (std::string(op) == "decode") {
                    print_ratio(ratio(time(op, "isal+setup", shape), time(op, "auto", shape)), 14);
                    print_ratio(ratio(time(op, "new-per-block", shape), time(op, "auto", shape)), 14);
                }
                printf("\n");
            }
        }
    }

private:
    // 0 when either run is missing (filtered out or failed).
    static double ratio(double reference, double ours)
    {
        return reference > 0 && ours > 0 ? reference / ours : 0.0;
    }

    static void print_ratio(double r, int width)
    {
        if (r > 0) {
            printf(" %*.2f", width, r);
        } else {
            printf(" %*s", width, "-");
        }
    }

    double time(const std::string& op, const std::string& impl, const std::string& shape) const
    {
        auto it = times_.find(bench_name(op.c_str(), impl, shape));
        return it == times_.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> times_;
    bool minima_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    for (const Shape& s : bench_shapes()) {
        const std::string shape = shape_name(s);
        std::vector<std::pair<std::string, obl_impl>> impls = {{"auto", OBL_IMPL_AUTO}};
        for (int i = OBL_IMPL_SCALAR; i < OBL_IMPL_COUNT; ++i) {
            if (obl_impl_supported((obl_impl)i)) {
                impls.push_back({obl_impl_name((obl_impl)i), (obl_impl)i});
            }
        }
        std::vector<benchmark::internal::Benchmark*> all;
        all.push_back(benchmark::RegisterBenchmark(bench_name("encode", "isal", shape).c_str(), bm_encode_isal, s));
        for (const auto& [name, impl] : impls) {
            all.push_back(
                benchmark::RegisterBenchmark(bench_name("encode", name, shape).c_str(), bm_encode_ours, impl, s));
        }
        all.push_back(
            benchmark::RegisterBenchmark(bench_name("decode", "isal", shape).c_str(), bm_decode_isal, s, false));
        all.push_back(
            benchmark::RegisterBenchmark(bench_name("decode", "isal+setup", shape).c_str(), bm_decode_isal, s, true));
        for (const auto& [name, impl] : impls) {
            all.push_back(
                benchmark::RegisterBenchmark(bench_name("decode", name, shape).c_str(), bm_decode_ours, impl, s));
        }
        all.push_back(benchmark::RegisterBenchmark(bench_name("decode", "new-per-block", shape).c_str(),
                                                   bm_decode_new_per_block, s));
        for (benchmark::internal::Benchmark* b : all) {
            b->ComputeStatistics("min", [](const std::vector<double>& v) {
                return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
