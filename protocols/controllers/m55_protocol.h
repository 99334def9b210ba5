#pragma once
// The motor drive M55 for the Qt layer (device type 22): its commands as bool
// methods, each under the protocol's recursive lock, and its status events
// (frame 9001) as statusChanged on the device object's thread.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/controllers/m55_records.h"

#include <QMetaType>
#include <QMutex>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M55_status_t>)

class M55Protocol : public Protocol
{
    Q_OBJECT
public:
    M55Protocol();
    ~M55Protocol() override;

    // The base bind, then the status event decoder; the thread is not used.
    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M55; }

    // The record is cleared first. value 0: the status is read and waited for;
    // otherwise the request carries value and is only sent (true when sent,
    // the record stays cleared).
    bool getStatus(M55_status_t &status, unsigned int value);
    bool setExtCtrlMode(int mode);
    bool setVelRegMode(int mode);
    bool setVelocity(float value);
    bool setPress(float value);
    bool startMotor();
    bool stopMotor();
    bool resetFault();
    bool startCapture(int value);
    bool stopCapture();
    // Waits only when buf is given.
    bool downloadCapture(int offset, int len, unsigned char *buf, int *got);
    bool getParams(M55_params_t &params);
    bool setParams(M55_params_t &params);
    // Stores the parameters in the drive.
    bool writeParams();
    // The three-value and the two-value form; rsp receives the reply on
    // success (when given) and is untouched on failure.
    bool directCtrl(int arg, float first, float second, float third, M55_direct_ctrl_rsp_t *rsp);
    bool directCtrl(int arg, float first, float second, M55_direct_ctrl_rsp_t *rsp);

public slots:
    // Takes the status record; anything else gives false.
    bool receiveData(QVariant &data) override;

signals:
    void statusChanged(std::shared_ptr<M55_status_t> status);

private:
    bool sendDirect(const M55_direct_ctrl_req_t &request, M55_direct_ctrl_rsp_t *rsp);

    std::shared_ptr<QMutex> m_lock;
};

namespace detail {
int M55EventStatus(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
