// What a run finds of an earlier run's unit swap (the archive and its
// app.asar.unpacked folder) and how it finishes it, before anything else.
#pragma once

#include <string>

namespace handover {

// The paths of one placement of the unit.
struct PlacementPaths {
    // Where the old one stands and the new one goes.
    std::string placed;
    // The old one kept while the switch may still go back.
    std::string setAside;
    // A copy of the new one, written before the switch.
    std::string ready;
};

struct UnitPaths {
    PlacementPaths archive;
    PlacementPaths folder;
    // The journal, beside the archive, and the work file it is written to.
    std::string journal;
    std::string journalWork;
};

// The unit's paths for the old archive, its last element spelled as its
// folder lists it; the old folder is always <archive>.unpacked.
UnitPaths unitPaths(const std::string& oldArchive);

enum class UnitLeftovers {
    // Nothing of an earlier run stood there.
    none,
    // An earlier run's leftovers are sorted out: the two paths hold a
    // matching pair, and no work path is left.
    sorted,
    // A step failed (logged); what is left is left for the next run, which
    // finishes the same way.
    failed,
    // The journal asks for one that is nowhere (logged): nothing is touched.
    lost,
};

// Finishes what an earlier run left, the way its journal says (none, or a
// damaged one: no switch was under way, and a set-aside one with nothing in
// its place goes back, the rest goes), and removes the journal last.
UnitLeftovers finishCutOffUnit(const UnitPaths& paths);

}  // namespace handover
