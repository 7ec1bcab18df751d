// Password hashes of every kind the user file takes, all of the password "secret"; made
// with Debian's mkpasswd, htpasswd and openssl passwd.
#pragma once

#include <string>

namespace known_hashes {

inline const std::string kYescrypt =
    "$y$j9T$cmn51JgJSW28R.GrXNbVA/$VDXfAW8NMMpMsGpBp04CwOqNe6fa8245VhnIwTxE/m2";
inline const std::string kSha512 =
    "$6$WpKKTb2e8wqjW397$rk6aFW2q8FSRSgtrUFh2Q7lxUVOyP.rVQlCz.Hlqr5GUGzb3XMpgnxIa01kDFwncyF7GZZa0C"
    "piNNOThbUw6m1";
inline const std::string kSha512Rounds =
    "$6$rounds=10000$uckXijypa8kH8Op5$mPPCeeQ2N0vl7ACXWbNRzKtk7n0HcmSC2gSRYBV.OLII2wva1f0hg3ohp.bCz"
    "i99YUYotTfRa/l/9BDCmoO3r1";
inline const std::string kBcrypt2b = "$2b$05$sROuI897WkIjV8MyJyPgBeIPm5m7CnoRBV2nzDXiboxv3hEQdwyt2";
inline const std::string kBcrypt2y = "$2y$05$FvrG/Ad7jnHAHVMhjHIDGOBcMaX51/rcFFx7GFIhN4OUdbxe3cBVu";

}  // namespace known_hashes
