#include "native/pdf/pdf_content_interpreter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvaler_pdf {

const ImageUse* ImageUses::find(QPDFObjGen image) const {
    if (unmeasured.count(image)) return nullptr;
    auto found = uses.find(image);
    return found == uses.end() ? nullptr : &found->second;
}

namespace {

// m x current.
Matrix concatenate(const Matrix& m, const Matrix& current) {
    const auto& [a, b, c, d, e, f] = current;
    return {m[0] * a + m[1] * c, m[0] * b + m[1] * d,     m[2] * a + m[3] * c,
            m[2] * b + m[3] * d, m[4] * a + m[5] * c + e, m[4] * b + m[5] * d + f};
}

// A measurement that overflowed counts as drawn infinitely large, so it never shrinks an image.
double measured(double value) {
    return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

struct PageInterpretation {
    PageInterpretation(ImageUses& uses, QPDFObjGen page, std::uint64_t invocationLimit)
        : uses(uses), page(page), invocationLimit(invocationLimit) {}

    ImageUses& uses;
    // Whose resources a form without its own draws with, at the page's level.
    QPDFObjGen page;
    std::uint64_t invocationLimit;
    std::uint64_t formInvocations = 0;
    std::uint64_t operatorLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t operators = 0;
    // The forms read on this page without a summary to show for it, and how often one was read again.
    std::set<FormContext> read;
    std::uint64_t rereads = 0;
    // Whether image placements are recorded; counting alone never reads a form twice.
    bool measuring = true;
    bool capped = false;
    // The indirect forms being interpreted, outermost first: the form at index i is at depth i + 1.
    std::vector<QPDFObjGen> activeForms;
};

constexpr std::size_t noActiveForm = std::numeric_limits<std::size_t>::max();

class ContentInterpreter final : public QPDFObjectHandle::ParserCallbacks {
public:
    ContentInterpreter(QPDFObjectHandle resources, QPDFObjGen resourcesOwner, const Matrix& matrix,
                       PageInterpretation& page, std::size_t depth)
        : resources_(std::move(resources)),
          resourcesOwner_(resourcesOwner),
          matrix_(matrix),
          page_(page),
          depth_(depth) {}

    void handleObject(QPDFObjectHandle object) override {
        if (page_.capped) terminateParsing();
        if (!object.isOperator()) {
            remember(object);
            return;
        }
        if (++page_.operators > page_.operatorLimit) {
            page_.capped = true;
            terminateParsing();
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            if (saved_.size() >= maximumSavedStates) {
                page_.capped = true;
                terminateParsing();
            }
            saved_.push_back(matrix_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                matrix_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (auto m = lastSixNumbers()) matrix_ = concatenate(*m, matrix_);
        } else if (op == "Do") {
            if (count_ >= 1 && operand(0).isName()) drawXObject(operand(0).getName());
        }
        count_ = 0;
        if (page_.capped) terminateParsing();
    }

    void handleEOF() override {}

    // What the content interpreted so far draws, as a form's summary counts it.
    std::size_t childHeight() const { return childHeight_; }
    bool drawsImages() const { return drawsImages_; }
    // The depth of the shallowest active form this content ran into, itself and forms above included.
    std::size_t shallowestActiveHit() const { return shallowestActiveHit_; }

private:
    // Only the last six operands matter (cm takes six, Do one); older ones are dropped as they come,
    // so a long run of operands holds no memory.
    void remember(QPDFObjectHandle object) {
        operands_[next_] = std::move(object);
        next_ = (next_ + 1) % operands_.size();
        if (count_ < operands_.size()) ++count_;
    }

    // The operand `back` places before the operator (0 is the last).
    QPDFObjectHandle& operand(std::size_t back) {
        return operands_[(next_ + operands_.size() - 1 - back) % operands_.size()];
    }

    std::optional<Matrix> lastSixNumbers() {
        if (count_ < 6) return std::nullopt;
        Matrix m;
        for (std::size_t i = 0; i < 6; ++i) {
            QPDFObjectHandle& value = operand(5 - i);
            if (!value.isNumber()) return std::nullopt;
            m[i] = value.getNumericValue();
        }
        return m;
    }

    void drawXObject(const std::string& name) {
        if (!resources_.isDictionary()) return;
        QPDFObjectHandle xobjects = resources_.getKey("/XObject");
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (xobject.isImage()) {
            if (!xobject.isIndirect()) return;
            drawsImages_ = true;
            if (!page_.measuring) return;
            ImageUse& use = page_.uses.uses[xobject.getObjGen()];
            use.displayWidth = std::max(use.displayWidth, measured(std::hypot(matrix_[0], matrix_[1])));
            use.displayHeight = std::max(use.displayHeight, measured(std::hypot(matrix_[2], matrix_[3])));
        } else if (xobject.isFormXObject()) {
            drawForm(xobject);
        }
    }

    void include(const FormSummary& summary) {
        childHeight_ = std::max(childHeight_, summary.height);
        drawsImages_ = drawsImages_ || summary.drawsImages;
    }

    void drawForm(QPDFObjectHandle form) {
        const bool indirect = form.isIndirect();
        if (indirect) {
            const auto& active = page_.activeForms;
            // A form that draws itself is followed once.
            if (auto found = std::find(active.begin(), active.end(), form.getObjGen()); found != active.end()) {
                shallowestActiveHit_ =
                    std::min(shallowestActiveHit_, static_cast<std::size_t>(found - active.begin()) + 1);
                return;
            }
        }
        if (++page_.formInvocations > page_.invocationLimit || depth_ + 1 > maximumFormDepth) {
            page_.capped = true;
            return;
        }
        QPDFObjectHandle dictionary = form.getDict();
        QPDFObjectHandle formResources = dictionary.getKey("/Resources");
        const bool ownResources = formResources.isDictionary();
        const FormContext context{form.getObjGen(), ownResources ? QPDFObjGen() : resourcesOwner_};
        if (indirect) {
            auto known = page_.uses.forms.find(context);
            // Where its placements matter, a form that draws images is interpreted each time.
            if (known != page_.uses.forms.end() && !(page_.measuring && known->second.drawsImages)) {
                const FormSummary& summary = known->second;
                page_.formInvocations += summary.draws;
                page_.operators += summary.operators;
                if (page_.formInvocations > page_.invocationLimit || page_.operators > page_.operatorLimit ||
                    depth_ + summary.height > maximumFormDepth)
                    page_.capped = true;
                include(summary);
                return;
            }
            if (known == page_.uses.forms.end() && !page_.read.insert(context).second &&
                ++page_.rereads > maximumFormRereads) {
                page_.capped = true;
                return;
            }
        }
        Matrix formMatrix{1, 0, 0, 1, 0, 0};
        QPDFObjectHandle given = dictionary.getKey("/Matrix");
        if (given.isArray() && given.getArrayNItems() == 6) {
            Matrix m;
            bool numbers = true;
            for (int i = 0; i < 6 && numbers; ++i) {
                QPDFObjectHandle item = given.getArrayItem(i);
                numbers = item.isNumber();
                if (numbers) m[static_cast<std::size_t>(i)] = item.getNumericValue();
            }
            if (numbers) formMatrix = m;
        }
        const std::uint64_t before = page_.formInvocations;
        const std::uint64_t operatorsBefore = page_.operators;
        if (indirect) page_.activeForms.push_back(form.getObjGen());
        ContentInterpreter inner(ownResources ? formResources : resources_,
                                 ownResources ? form.getObjGen() : resourcesOwner_,
                                 concatenate(formMatrix, matrix_), page_, depth_ + 1);
        form.parseAsContents(&inner);
        if (indirect) page_.activeForms.pop_back();
        if (page_.capped) return;
        const FormSummary summary{page_.formInvocations - before, page_.operators - operatorsBefore,
                                  inner.childHeight() + 1, inner.drawsImages()};
        include(summary);
        shallowestActiveHit_ = std::min(shallowestActiveHit_, inner.shallowestActiveHit());
        // Kept only for a form on no cycle of forms: one that met itself or an active form above it
        // would draw differently where other forms are active.
        if (indirect && inner.shallowestActiveHit() > depth_ + 1) page_.uses.forms[context] = summary;
    }

    QPDFObjectHandle resources_;
    QPDFObjGen resourcesOwner_;
    Matrix matrix_;
    PageInterpretation& page_;
    std::size_t depth_;
    std::vector<Matrix> saved_;
    std::array<QPDFObjectHandle, 6> operands_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::size_t childHeight_ = 0;
    bool drawsImages_ = false;
    std::size_t shallowestActiveHit_ = noActiveForm;
};

}  // namespace

void externalizeLargeInlineImages(QPDFPageObjectHelper& page) {
    // qpdf counts the whitespace byte before EI as part of the image data.
    page.externalizeInlineImages(minimumExternalizedInlineImage + 1, false);
}

namespace {

void interpret(QPDFPageObjectHelper& page, PageInterpretation& interpretation) {
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    QPDFObjectHandle userUnit = page.getAttribute("/UserUnit", false);
    double unit = 1.0;
    if (userUnit.isNumber() && userUnit.getNumericValue() > 0) unit = userUnit.getNumericValue();
    ContentInterpreter interpreter(resources, interpretation.page, {unit, 0, 0, unit, 0, 0}, interpretation, 0);
    page.parseContents(&interpreter);
}

}  // namespace

std::optional<std::size_t> pageOverDraws(std::vector<QPDFPageObjectHelper>& pages, std::uint64_t limit) {
    ImageUses census;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        PageInterpretation interpretation{census, pages[index].getObjectHandle().getObjGen(), limit};
        interpretation.operatorLimit = maximumPageOperators;
        interpretation.measuring = false;
        interpret(pages[index], interpretation);
        if (interpretation.capped) return index;
    }
    return std::nullopt;
}

void measurePage(QPDFPageObjectHelper& page, ImageUses& uses) {
    PageInterpretation interpretation{uses, page.getObjectHandle().getObjGen(), maximumFormInvocations};
    interpret(page, interpretation);
    if (!interpretation.capped) return;
    page.forEachImage(true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, const std::string&) {
        if (image.isIndirect()) uses.unmeasured.insert(image.getObjGen());
    });
}

}  // namespace brimvaler_pdf
