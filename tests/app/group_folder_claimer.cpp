// Claims group folders as the live log or the log download does, for the
// tests that race two programs over the same folders.
//
//   velox_group_folder_claimer EXPORT live|download
//
// Each line "G" on standard input lets go of the folder held before, claims
// a folder of group G (as record 1 of a live log, or as a download) and
// answers with the folder's path on a line of its own (an empty line when
// none could be had); a line "w" then writes into the folder what its writer
// writes first. Ends at the end of its input; the last folder stays held
// until then.
#include "analysis/log_folder.h"
#include "app/measurement_log.h"
#include "data/download/download_dialog.h"

#include <QString>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3 || (std::string(argv[2]) != "live" && std::string(argv[2]) != "download")) {
        std::fprintf(stderr, "usage: velox_group_folder_claimer EXPORT live|download\n");
        return 2;
    }
    const QString exportPath = QString::fromLocal8Bit(argv[1]);
    const bool live = std::string(argv[2]) == "live";
    MeasurementLog log;
    LogFolder::FolderClaim claim;
    quint32 group = 0;
    QString folder;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "w") {
            if (folder.isEmpty())
                continue;
            if (live)
                log.open(exportPath, group, folder, 0, nullptr);
            else
                LogFolder::appendWhole(folder + "/" + LogFolder::kLogFile, "ID;GroupID\n");
            continue;
        }
        group = quint32(std::stoul(line));
        log.newRun();
        claim.release();
        if (live) {
            bool beside = false;
            folder = log.recordFolder(exportPath, group, 1, 0, &beside);
        } else {
            int n = 0;
            folder = DownloadDialog::claimGroupFolder(exportPath, group, &claim, &n);
        }
        std::cout << folder.toStdString() << std::endl;
    }
    return 0;
}
