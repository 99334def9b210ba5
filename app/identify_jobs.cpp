#include "app/identify_jobs.h"

#include "analysis/identify_module.h"

#include <QThread>

IdentifyJobs::~IdentifyJobs()
{
    for (auto &entry : m_jobs) {
        entry.second.thread->quit();
        entry.second.thread->wait();
        // The thread has ended: the job can be deleted from here.
        delete entry.first;
        delete entry.second.thread;
    }
}

void IdentifyJobs::add(IdentifyModule *job, const IdentifyJob &info)
{
    m_jobs[job] = info;
}

IdentifyJob *IdentifyJobs::find(IdentifyModule *job)
{
    const auto it = m_jobs.find(job);
    return it == m_jobs.end() ? nullptr : &it->second;
}

void IdentifyJobs::releaseDelivered()
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (!it->second.delivered) {
            ++it;
            continue;
        }
        // The deferred delete runs on the job's thread as that thread ends.
        it->first->deleteLater();
        it->second.thread->quit();
        it->second.thread->wait();
        delete it->second.thread;
        it = m_jobs.erase(it);
    }
}
