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
    // Both stand as they should, but a work path could not be removed, or
    // what stands could not be looked at (logged): nothing more may change.
    notRemoved,
    // An old one could not be brought back (logged): the journal is left,
    // and the next run finishes the same way.
    notRestored,
    // The journal asks for one that is nowhere, or to put one back over
    // what the switch did not put there (logged): nothing is touched.
    lost,
};

// Finishes what an earlier run left, the way its journal says (none, or a
// damaged one: no switch was under way, and a set-aside one with nothing in
// its place goes back, the rest goes), and removes the journal last. Both
// placements are brought back before any work path is removed. A link at a
// set-aside path is no old one: it is removed as itself. Each step is logged
// with the archive's texts ("Old asar file restored.", "Error restoring old
// asar file: ...", "Error removing old asar file: ...") or the folder's.
UnitLeftovers finishCutOffUnit(const UnitPaths& paths);

}  // namespace handover
