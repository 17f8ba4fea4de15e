// The parts of talvex-ctl hunt that read the fleet service's database (CtlHuntRead.cpp), for
// RunHunt (CtlHunt.cpp), which reads the arguments and speaks to the service.
#pragma once

#include <string>
#include <vector>

#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

// The one hunt id of `vecArgs` for hunt `strWord`; false, reported, when it is not one.
bool HuntIdArgument(const std::string& strWord, const std::vector<std::string>& vecArgs, std::string& strHunt);

// Each return the exit status: 0, 1 when the database could not be read or the hunt is not in
// it, 2 on a usage error or a database that cannot be opened.
int HuntList(const _stCtlOptions& options);
// `bWatch`: again after every change until every targeted machine answered or refused, or the
// hunt expired; then 0 when all answered, 1 otherwise.
int HuntStatus(const _stCtlOptions& options, const std::string& strHunt, bool bWatch);
// Each answer that verifies against the pinned keys; 1 also when some did not.
int HuntResults(const _stCtlOptions& options, const std::string& strHunt);

}  // namespace talvexctl
