#pragma once
// Base of every device protocol class: holds the connection it is bound to
// (-1 when unbound) and receives the payloads the device object delivers.

#include "mxx/mxx_device_type.h"

#include <QObject>
#include <QVariant>

#include <atomic>

class QThread;

class Protocol : public QObject
{
    Q_OBJECT
public:
    Protocol();
    ~Protocol() override;

    // Stores the handle and emits bindStateChanged(true). Subclasses call the
    // base with a null thread, then hook their event decoders.
    virtual void bind(int handle, QThread *thread);
    // Handle -1 and bindStateChanged(false); decoders end with the connection.
    virtual void unbind();
    virtual int type() const = 0;

    bool isBound() const;
    // false when unbound; otherwise ends the connection, true when that worked.
    bool disconnectDevice();

public slots:
    // Subclasses take payloads of their record types, emit a typed signal and
    // return true; the base takes nothing.
    virtual bool receiveData(QVariant &data);

signals:
    void bindStateChanged(bool is_bound);

protected:
    int handle() const { return m_handle.load(); }

private:
    std::atomic<int> m_handle{-1};
};
