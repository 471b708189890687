// Ours beside a peer: the two alternate run by run (round 0 runs ours first, round 1 the peer
// first, and so on), so a busy machine slows both alike; each side's min/median/max and the ratio
// of the medians are printed on one line. Each run measures itself and returns seconds, so set-up
// work of a run stays outside the figure.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spread(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Spread s;
    if (samples.empty())
        return s;
    s.min = samples.front();
    s.max = samples.back();
    const std::size_t n = samples.size();
    s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return s;
}

/// The value at the given fraction of the sorted samples (0.95 for p95).
inline double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

struct Comparison {
    Spread ours;
    Spread peer;
    double ratio = 0;
};

/// Prints one line: the figure's name, ours and the peer as min/median/max in milliseconds, the
/// ratio of the medians and, when a goal ratio is given, whether it is met.
inline void print_comparison(const std::string& name, const std::string& peer_name, const Comparison& c,
    std::optional<double> goal = std::nullopt)
{
    std::printf("%-44s ours %9.3f/%9.3f/%9.3f ms  %s %9.3f/%9.3f/%9.3f ms  ratio %6.3f", name.c_str(),
        c.ours.min * 1e3, c.ours.median * 1e3, c.ours.max * 1e3, peer_name.c_str(), c.peer.min * 1e3,
        c.peer.median * 1e3, c.peer.max * 1e3, c.ratio);
    if (goal)
        std::printf("  goal <= %.2f %s", *goal, c.ratio <= *goal ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
}

/// Runs `rounds` rounds of ours and the peer, alternating which goes first, and prints the line.
inline Comparison side_by_side(const std::string& name, const std::string& peer_name, int rounds,
    const std::function<double()>& ours, const std::function<double()>& peer,
    std::optional<double> goal = std::nullopt)
{
    std::vector<double> a;
    std::vector<double> b;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            a.push_back(ours());
            b.push_back(peer());
        } else {
            b.push_back(peer());
            a.push_back(ours());
        }
    }
    Comparison c { spread(a), spread(b), 0 };
    c.ratio = c.peer.median > 0 ? c.ours.median / c.peer.median : 0;
    print_comparison(name, peer_name, c, goal);
    return c;
}

} // namespace bench_support
