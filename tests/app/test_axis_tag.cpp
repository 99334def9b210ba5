// Axis tag: items, position relative to an offset axis, clean-up.
#include "app/axis_tag.h"

#include <gtest/gtest.h>
#include <memory>

TEST(AxisTag, FollowsItsValueAndTheAxisOffset)
{
    QCustomPlot plot;
    plot.resize(400, 300);
    plot.yAxis->setRange(0, 100);
    plot.yAxis->setOffset(12);
    // Constructing the tag adds three items to the plot and parents the tag to the axis, as the
    // next checks expect.
    auto *tag = new AxisTag(plot.yAxis);
    EXPECT_EQ(plot.itemCount(), 3);
    EXPECT_EQ(tag->parent(), plot.yAxis);
    EXPECT_EQ(tag->arrow()->layer()->name(), "overlay");
    EXPECT_FALSE(tag->label()->clipToAxisRect());
    // With an axis offset of 12, the arrow start is expected at 15, three beyond the offset.
    EXPECT_EQ(tag->arrow()->start->coords(), QPointF(15, 0));

    tag->setText("42.0");
    tag->updatePosition(142); // beyond the range: drawn outside, not clipped
    EXPECT_EQ(tag->label()->text(), "42.0");
    EXPECT_EQ(tag->tracer()->position->coords(), QPointF(1, 142));
    EXPECT_EQ(tag->arrow()->end->coords(), QPointF(12, 0));
    plot.replot();
    // A smaller pixel y means higher on screen, so 142 on a 0–100 range lands above the axis rect.
    EXPECT_LT(tag->tracer()->position->pixelPosition().y(), plot.yAxis->axisRect()->top());

    tag->setPen(QPen(Qt::red));
    tag->setBrush(QBrush(Qt::black));
    EXPECT_EQ(tag->label()->pen().color(), QColor(Qt::red));
    EXPECT_EQ(tag->label()->brush().color(), QColor(Qt::black));

    delete tag;
    // Deleting the tag is expected to remove every item it added.
    EXPECT_EQ(plot.itemCount(), 0);
}

TEST(AxisTag, OutlivingItsItemsTouchesNone)
{
    QCustomPlot plot;
    auto *tag = new AxisTag(plot.yAxis);
    // The plot removes the tag's items while the tag lives; later calls must not reach them.
    plot.clearItems();
    EXPECT_EQ(tag->label(), nullptr);
    tag->setText("x");
    tag->updatePosition(1);
    delete tag;

    // Destroyed with its axis.
    auto other = std::make_unique<QCustomPlot>();
    // Never deleted here: the tag goes with its axis when the plot is reset.
    new AxisTag(other->xAxis);
    other.reset();
}
