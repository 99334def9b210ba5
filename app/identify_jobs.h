#pragma once
// The main window's identification jobs that have not been released yet:
// each with its thread and the folder and band IDs its report belongs to, so
// that every job's report lands in its own folder however many bands are
// started in a row.
#include <QString>

#include <map>

class IdentifyModule;
class QThread;

struct IdentifyJob {
    QThread *thread = nullptr;
    QString folder; // empty: no files for this job
    int groupId = 0;
    int fromId = 0;
    int toId = 0;
    bool delivered = false;
};

class IdentifyJobs
{
public:
    IdentifyJobs() = default;
    IdentifyJobs(const IdentifyJobs &) = delete;
    IdentifyJobs &operator=(const IdentifyJobs &) = delete;
    // Stops the threads of jobs still held and deletes them with their jobs.
    ~IdentifyJobs();

    void add(IdentifyModule *job, const IdentifyJob &info);
    // Null when the job is not held.
    IdentifyJob *find(IdentifyModule *job);
    // Releases every delivered job: the job object is deleted on its thread
    // as the thread ends, then the thread itself.
    void releaseDelivered();
    int size() const { return int(m_jobs.size()); }

private:
    std::map<IdentifyModule *, IdentifyJob> m_jobs;
};
